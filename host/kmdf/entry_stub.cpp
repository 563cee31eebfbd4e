// The framework's entry stub: binds the driver to the framework
// (WdfVersionBind), calls its DriverEntry and unbinds (WdfVersionUnbind)
// when that fails; on success it chains the framework's unload into the
// driver object, so that unloading runs the driver's EvtDriverUnload, deletes
// the driver's framework objects and unbinds. PASSIVE_LEVEL.
#include "host/kmdf/entry_stub.h"

#include <map>
#include <mutex>
#include <utility>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/framework_bindings.h"
#include "host/kmdf/object_deletion.h"

namespace host::kmdf {
namespace {

thread_local PDRIVER_INITIALIZE nextDriverEntry = nullptr;

// Unload routines the drivers set themselves before the stub chained the
// framework's in (a driver may set one as a WDM driver does).
class ChainedUnloads {
public:
    static ChainedUnloads& Instance()
    {
        static ChainedUnloads* unloads = new ChainedUnloads;
        return *unloads;
    }
    void Set(PDRIVER_OBJECT wdm, PDRIVER_UNLOAD unload)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        unloads_[wdm] = unload;
    }
    PDRIVER_UNLOAD Take(PDRIVER_OBJECT wdm)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto node = unloads_.extract(wdm);
        return node ? node.mapped() : nullptr;
    }

private:
    std::mutex mutex_;
    std::map<PDRIVER_OBJECT, PDRIVER_UNLOAD> unloads_;
};

void DeleteFrameworkObjects(PDRIVER_OBJECT wdm)
{
    if (std::shared_ptr<Driver> driver = FrameworkBindings::Instance().TakeDriver(wdm)) {
        DeleteObjectTree(driver);
    }
}

void Unbind(PDRIVER_OBJECT wdm)
{
    // The unbinding cannot fail in a way the driver could see: counted only.
    fault::Observe("WdfVersionUnbind");
    FrameworkBindings::Instance().Unbind(wdm);
}

VOID FrameworkUnload(PDRIVER_OBJECT DriverObject)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "DriverUnload");
    if (PDRIVER_UNLOAD own = ChainedUnloads::Instance().Take(DriverObject)) {
        own(DriverObject);
    }
    std::shared_ptr<Driver> driver = FrameworkBindings::Instance().DriverOf(DriverObject);
    if (driver != nullptr && driver->unloadCallback() != nullptr) {
        driver->unloadCallback()(static_cast<WDFDRIVER>(driver->handle()));
    }
    DeleteFrameworkObjects(DriverObject);
    Unbind(DriverObject);
}

}  // namespace

void SetNextDriverEntry(PDRIVER_INITIALIZE entry)
{
    nextDriverEntry = entry;
}

}  // namespace host::kmdf

extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    using namespace host::kmdf;
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "FxDriverEntry");
    NTSTATUS status;
    if (host::fault::ShouldFail("FxDriverEntry", &status)) {
        return status;
    }
    PDRIVER_INITIALIZE driverEntry = std::exchange(nextDriverEntry, nullptr);
    if (driverEntry == nullptr) {
        // The host has no images to find a DriverEntry in: the loader names it.
        host::Unsupported("FxDriverEntry", "a driver not loaded through host::kmdf::LoadDriver");
    }
    if (host::fault::ShouldFail("WdfVersionBind", &status)) {
        return status;
    }
    FrameworkBindings::Instance().Bind(DriverObject);

    status = driverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        // Whatever the driver left of its framework objects goes with the
        // framework driver object; EvtDriverUnload is not called, the
        // driver never having loaded.
        DeleteFrameworkObjects(DriverObject);
        Unbind(DriverObject);
        return status;
    }
    if (DriverObject->DriverUnload != nullptr && DriverObject->DriverUnload != FrameworkUnload) {
        ChainedUnloads::Instance().Set(DriverObject, DriverObject->DriverUnload);
    }
    DriverObject->DriverUnload = FrameworkUnload;
    return status;
}
