// Booting the in-process platform with the driver.
#include "cli/client/local_host.h"

namespace marovel::client {

// Starts a DriverMachine with the given clock and cache settings and relays the platform's account
// of leftovers.
LocalHost::LocalHost(double clockSpeedup, bool writebackCache)
{
    host::system::MachineOptions options;
    options.clockSpeedup = clockSpeedup;
    options.writebackCache = writebackCache;
    machine_ = std::make_unique<host::system::DriverMachine>(options);
}

// machine_ is declared last, so it goes before hub_.
LocalHost::~LocalHost() = default;

std::string HostLeftovers()
{
    return host::system::DescribeLeftovers();
}

}  // namespace marovel::client
