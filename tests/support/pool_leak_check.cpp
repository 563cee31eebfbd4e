/*
 * Compares the pool's current usage per tag with a baseline and gathers the excess of the grown
 * tags into one test failure. An empty baseline makes any listed tag fail.
 */
#include "tests/support/pool_leak_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace host::test {
namespace {

void Describe(std::ostringstream& out, const std::string& tag, const host::pool::TagUsage& usage)
{
    out << "\n  tag '" << tag << "': " << usage.allocations << " allocation(s), " << usage.bytes << " byte(s)";
}

}  // namespace

void ExpectNoPoolOutstanding()
{
    ExpectPoolOutstandingUnchanged({});
}

void ExpectPoolOutstandingUnchanged(const std::map<std::string, host::pool::TagUsage>& before)
{
    std::ostringstream leaks;
    for (const auto& [tag, usage] : host::pool::Outstanding()) {
        auto it = before.find(tag);
        host::pool::TagUsage extra = usage;
        if (it != before.end()) {
            // Skipped only when neither figure grew: fewer but larger blocks still count.
            if (usage.allocations <= it->second.allocations && usage.bytes <= it->second.bytes) {
                continue;
            }
            // Clamped at zero, since one figure may have shrunk: going from 3 allocations and 100
            // bytes to 2 and 150 reports 0 and 50.
            extra.allocations -= std::min(extra.allocations, it->second.allocations);
            extra.bytes -= std::min(extra.bytes, it->second.bytes);
        }
        Describe(leaks, tag, extra);
    }
    std::string text = leaks.str();
    EXPECT_TRUE(text.empty()) << "pool memory still allocated:" << text;
}

}  // namespace host::test
