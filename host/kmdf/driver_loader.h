// Loading and unloading a framework driver, as the service control manager
// and the framework loader do for a real one.
#pragma once

#include <string_view>

#include "io.h"

namespace host::kmdf {

// Creates \Driver\<serviceName> through IoCreateDriver with the framework's
// entry stub (FxDriverEntry) as its initialisation routine; the stub binds
// the framework, calls `driverEntry` and, when it fails, deletes what the
// driver left of its framework objects and unbinds. Returns the driver
// entry's status (or the binding's). PASSIVE_LEVEL.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, std::u16string_view serviceName);

// Unloads every loaded framework driver, the most recent first: the
// driver's EvtDriverUnload, then the deletion of all its framework objects
// (devices with their children), the unbinding and the driver object.
// PASSIVE_LEVEL. Nothing happens when no driver is loaded.
void UnloadDriver();

}  // namespace host::kmdf
