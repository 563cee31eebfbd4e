// A whole platform in this process with the driver loaded, and the state
// its served clients share. The daemon serves one; the in-process client
// of the demo and the tests uses one. One per process (the platform's
// state is the process's).
#pragma once

#include <memory>
#include <string>

#include "cli/serving/serving_hub.h"
#include "host/system/driver_machine.h"

namespace marovel::backend {

class InProcessHost {
public:
    // `clockSpeedup` makes platform time run faster (tests only: the
    // unmount's retries then take milliseconds); `writebackCache` puts the
    // image files' non-cached opens through the page cache, for the mounts
    // that do not choose a mode of their own.
    explicit InProcessHost(double clockSpeedup = 1.0, bool writebackCache = false);
    ~InProcessHost();
    InProcessHost(const InProcessHost&) = delete;
    InProcessHost& operator=(const InProcessHost&) = delete;

    NTSTATUS LoadStatus() const { return machine_->LoadStatus(); }
    bool DriverLoaded() const { return machine_->DriverLoaded(); }
    serving::ServingHub& hub() { return hub_; }

private:
    serving::ServingHub hub_;
    std::unique_ptr<host::system::DriverMachine> machine_;
};

// What the platform still holds once the last InProcessHost is gone (pool by
// tag, CNG objects, host files, framework objects, system handles), one line
// each; empty when everything was released.
std::string HostLeftovers();

}  // namespace marovel::backend
