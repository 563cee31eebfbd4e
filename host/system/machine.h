// A whole platform on this host: the object namespace, the host's own file
// system as drive C: (and any further letters), and the driver loaded by the
// framework's entry stub. One machine at a time per process: the platform's
// state (namespace, pool, handle tables) is the process's own, as a kernel's
// is the machine's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "io.h"

namespace host::system {

struct MachineOptions {
    // Drive letters besides the system drive C: (over the host's root,
    // host/fs/drive_map.h) and the host folders behind them.
    std::vector<std::pair<char16_t, std::string>> drives;
    // Platform time runs this many times faster than real time.
    double clockSpeedup = 1.0;
    // Non-cached opens of host files go through the page cache instead of
    // O_DIRECT (host/fs/cache_mode.h), unless the identity an open is made
    // with carries a mode of its own; set before any file is opened.
    bool writebackCache = false;
};

class Machine {
public:
    // Boots the platform and, when given, loads the driver through the
    // framework's entry stub; LoadStatus() tells whether it loaded.
    explicit Machine(PDRIVER_INITIALIZE driverEntry = nullptr, MachineOptions options = {});
    // Unloads the driver, unmaps the drives and waits for the system's
    // worker threads to go idle.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    NTSTATUS LoadStatus() const { return loadStatus_; }
    bool DriverLoaded() const { return driverLoaded_; }

    // Unloads the driver now (the destructor then has nothing to unload).
    void UnloadDriver();

private:
    NTSTATUS loadStatus_ = STATUS_SUCCESS;
    bool driverLoaded_ = false;
};

}  // namespace host::system
