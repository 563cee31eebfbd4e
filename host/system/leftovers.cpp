/*
 * Builds a text report by asking each subsystem in turn for its live count, pool tags first. The
 * counts are read one by one, not as a single snapshot, so nothing should still be releasing
 * objects meanwhile.
 */
#include "host/system/leftovers.h"

#include <sstream>

#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/security/client_token.h"
#include "host/test_control.h"

namespace host::system {
namespace {

// Zero adds no line, which keeps a clean report empty; 2 with "CNG key(s) alive" gives "2 CNG
// key(s) alive".
void Count(std::ostringstream& out, std::size_t count, const char* what)
{
    if (count != 0) {
        out << count << ' ' << what << '\n';
    }
}

}  // namespace

std::string DescribeLeftovers()
{
    std::ostringstream out;
    // Entries are printed without a zero test.
    for (const auto& [tag, usage] : pool::Outstanding()) {
        out << "pool tag '" << tag << "': " << usage.allocations << " allocation(s), " << usage.bytes << " byte(s)\n";
    }
    Count(out, cng::LiveProviderCount(), "CNG provider(s) open");
    Count(out, cng::LiveKeyCount(), "CNG key(s) alive");
    Count(out, fs::OpenFileCount(), "host file(s) open");
    Count(out, kmdf::Live().objects, "framework object(s) alive");
    Count(out, kmdf::BoundDriverCount(), "driver(s) bound to the framework");
    Count(out, ob::HandleCount(), "system handle(s) open");
    Count(out, security::LiveClientTokenCount(), "client token(s) captured and not released");
    return out.str();
}

}  // namespace host::system
