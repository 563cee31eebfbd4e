// Booting the in-process platform with the driver.
#include "cli/backend/in_process_host.h"

namespace marovel::backend {

// Boots the driver machine, applying the one writeback flag both to its options and to the hub's
// default cache mode.
InProcessHost::InProcessHost(double clockSpeedup, bool writebackCache)
{
    host::system::MachineOptions options;
    options.clockSpeedup = clockSpeedup;
    options.writebackCache = writebackCache;
    hub_.defaultCache = writebackCache ? host::client::CacheMode::Writeback : host::client::CacheMode::None;
    machine_ = std::make_unique<host::system::DriverMachine>(options);
}

// Members go in reverse order: the machine is destroyed while the hub still exists.
InProcessHost::~InProcessHost() = default;

std::string HostLeftovers()
{
    return host::system::DescribeLeftovers();
}

}  // namespace marovel::backend
