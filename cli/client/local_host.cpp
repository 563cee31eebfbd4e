// Booting the in-process platform with the driver.
#include "cli/client/local_host.h"

#include "driver/driver_routines.h"
#include "host/system/leftovers.h"

namespace marovel::client {

LocalHost::LocalHost(double clockSpeedup)
{
    host::system::MachineOptions options;
    options.clockSpeedup = clockSpeedup;
    machine_ = std::make_unique<host::system::Machine>(DriverEntry, options);
}

LocalHost::~LocalHost() = default;

std::string HostLeftovers()
{
    return host::system::DescribeLeftovers();
}

}  // namespace marovel::client
