// A whole platform in this process with the driver loaded, and the state
// its client sessions share. The daemon serves one; the in-process client
// of the demo and the tests uses one. One per process (the platform's
// state is the process's).
#pragma once

#include <memory>
#include <string>

#include "cli/session/session_hub.h"
#include "host/system/driver_machine.h"

namespace marovel::client {

class LocalHost {
public:
    // `clockSpeedup` makes platform time run faster (tests only: the
    // unmount's retries then take milliseconds); `writebackCache` puts the
    // image files' non-cached opens through the page cache.
    explicit LocalHost(double clockSpeedup = 1.0, bool writebackCache = false);
    ~LocalHost();
    LocalHost(const LocalHost&) = delete;
    LocalHost& operator=(const LocalHost&) = delete;

    NTSTATUS LoadStatus() const { return machine_->LoadStatus(); }
    bool DriverLoaded() const { return machine_->DriverLoaded(); }
    session::SessionHub& hub() { return hub_; }

private:
    session::SessionHub hub_;
    std::unique_ptr<host::system::DriverMachine> machine_;
};

// What the platform still holds once the last LocalHost is gone (pool by
// tag, CNG objects, host files, framework objects, system handles), one line
// each; empty when everything was released.
std::string HostLeftovers();

}  // namespace marovel::client
