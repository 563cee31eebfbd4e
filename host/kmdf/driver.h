// The framework driver object (WDFDRIVER), the drivers bound to the
// framework, and loading and unloading a framework driver.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "io.h"
#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

// The framework driver object (WDFDRIVER): the root of a driver's object
// tree, with what its configuration asked for.
class Driver : public Object {
public:
    Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config);

    PDRIVER_OBJECT wdm() const { return wdm_; }
    PFN_WDF_DRIVER_UNLOAD unloadCallback() const { return unload_; }

private:
    PDRIVER_OBJECT const wdm_;
    PFN_WDF_DRIVER_UNLOAD const unload_;
    // Kept but unused: the framework's own allocations come from the host's
    // heap, not from the driver's pool tag.
    ULONG const poolTag_;
};

// The drivers bound to the framework: from the entry stub's binding
// (WdfVersionBind) until their unbinding (WdfVersionUnbind), with the
// framework driver object each one created.
class FrameworkBindings {
public:
    static FrameworkBindings& Instance();

    void Bind(PDRIVER_OBJECT wdm);
    void Unbind(PDRIVER_OBJECT wdm);
    bool IsBound(PDRIVER_OBJECT wdm) const;
    // Bound drivers in the order they were bound.
    std::vector<PDRIVER_OBJECT> Bound() const;
    unsigned Count() const;

    // The WDFDRIVER of a bound driver, or NULL before WdfDriverCreate.
    std::shared_ptr<Driver> DriverOf(PDRIVER_OBJECT wdm) const;
    // Records the driver's WDFDRIVER; false when it already has one.
    bool SetDriver(PDRIVER_OBJECT wdm, std::shared_ptr<Driver> driver);
    // Forgets the WDFDRIVER and returns it (NULL when there was none).
    std::shared_ptr<Driver> TakeDriver(PDRIVER_OBJECT wdm);

private:
    FrameworkBindings() = default;

    mutable std::mutex mutex_;
    std::vector<PDRIVER_OBJECT> order_;
    std::map<PDRIVER_OBJECT, std::shared_ptr<Driver>> drivers_;  // NULL until created
};

// Loading and unloading a framework driver, as the service control manager
// and the framework loader do for a real one.
//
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

// The driver entry that the calling thread's next FxDriverEntry (the
// framework's entry stub) runs: the loader sets it around IoCreateDriver,
// which calls the stub in the same thread.
void SetNextDriverEntry(PDRIVER_INITIALIZE entry);

}  // namespace host::kmdf
