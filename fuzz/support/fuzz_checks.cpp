/*
 * Ends the process on a failed check, and tests that the host's subsystems hold nothing once an
 * input is done. The accounting check gathers each nonzero count into one string and fails once at
 * the end, so a single report names the leaks together.
 */
#include "fuzz/support/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>

#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/test_control.h"

namespace marovel::fuzz {

void Fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void RequireHostAccountingEmpty()
{
    std::string left;
    for (const auto& [tag, usage] : host::pool::Outstanding()) {
        // A tag may stay listed with no live blocks; only a nonzero block count is a leak.
        if (usage.allocations != 0) {
            left += " pool tag " + tag + ": " + std::to_string(usage.allocations) + " blocks, " +
                    std::to_string(usage.bytes) + " bytes;";
        }
    }
    // Adds nothing for zero; two live keys add " CNG keys: 2;".
    auto count = [&left](const char* what, size_t n) {
        if (n != 0) {
            left += std::string(" ") + what + ": " + std::to_string(n) + ";";
        }
    };
    count("CNG providers", host::cng::LiveProviderCount());
    count("CNG keys", host::cng::LiveKeyCount());
    count("host files", host::fs::OpenFileCount());
    count("framework objects", host::kmdf::Live().objects);
    count("system handles", host::ob::HandleCount());
    Require(left.empty(), "left after the input:" + left);
}

}  // namespace marovel::fuzz
