// A whole platform in this process with the Marovel driver loaded: what a
// user-mode program that carries its own host (the daemon, the demo, the
// tests) starts. With host/client/ it is all that user mode includes of the
// host; what the driver's clients do goes through host/client/client.h.
#pragma once

#include <utility>

#include "host/system/leftovers.h"
#include "host/system/machine.h"

// The driver's entry point (driver/driver_entry.cpp), the routine the
// framework's entry stub calls as the system loads the driver.
EXTERN_C DRIVER_INITIALIZE DriverEntry;

namespace host::system {

class DriverMachine : public Machine {
public:
    explicit DriverMachine(MachineOptions options = {}) : Machine(DriverEntry, std::move(options)) {}
};

}  // namespace host::system
