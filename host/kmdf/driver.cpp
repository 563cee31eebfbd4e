// The framework driver object, the framework's bindings, its entry stub
// (FxDriverEntry) with the unload it chains in, the loader and
// WdfDriverCreate. PASSIVE_LEVEL.
#include "host/kmdf/driver.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/io/driver_objects.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/irp_dispatch.h"
#include "host/kmdf/object.h"
#include "host/kmdf/support.h"

namespace host::kmdf {

Driver::Driver(PDRIVER_OBJECT wdm, const WDF_DRIVER_CONFIG& config)
    : Object(ObjectKind::Driver), wdm_(wdm), unload_(config.EvtDriverUnload), poolTag_(config.DriverPoolTag)
{
    (void)poolTag_;
}

FrameworkBindings& FrameworkBindings::Instance()
{
    static FrameworkBindings* bindings = new FrameworkBindings;
    return *bindings;
}

void FrameworkBindings::Bind(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (drivers_.emplace(wdm, nullptr).second) {
        order_.push_back(wdm);
    }
}

void FrameworkBindings::Unbind(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_.erase(wdm);
    std::erase(order_, wdm);
}

bool FrameworkBindings::IsBound(PDRIVER_OBJECT wdm) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return drivers_.count(wdm) != 0;
}

std::vector<PDRIVER_OBJECT> FrameworkBindings::Bound() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return order_;
}

unsigned FrameworkBindings::Count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<unsigned>(order_.size());
}

std::shared_ptr<Driver> FrameworkBindings::DriverOf(PDRIVER_OBJECT wdm) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    return it == drivers_.end() ? nullptr : it->second;
}

bool FrameworkBindings::SetDriver(PDRIVER_OBJECT wdm, std::shared_ptr<Driver> driver)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    if (it == drivers_.end() || it->second != nullptr) {
        return false;
    }
    it->second = std::move(driver);
    return true;
}

std::shared_ptr<Driver> FrameworkBindings::TakeDriver(PDRIVER_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = drivers_.find(wdm);
    if (it == drivers_.end()) {
        return nullptr;
    }
    return std::exchange(it->second, nullptr);
}

NTSTATUS LoadDriver(PDRIVER_INITIALIZE driverEntry, std::u16string_view serviceName)
{
    std::u16string name = u"\\Driver\\";
    name += serviceName;
    SetNextDriverEntry(driverEntry);
    NTSTATUS status = io::CreateDriver(name, FxDriverEntry);
    SetNextDriverEntry(nullptr);
    return status;
}

void UnloadDriver()
{
    std::vector<PDRIVER_OBJECT> bound = FrameworkBindings::Instance().Bound();
    for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
        // Calls the unload routine the entry stub chained in, then deletes
        // the driver object.
        io::DeleteDriver(*it);
    }
}

// The framework's entry stub: binds the driver to the framework
// (WdfVersionBind), calls its DriverEntry and unbinds (WdfVersionUnbind)
// when that fails; on success it chains the framework's unload into the
// driver object, so that unloading runs the driver's EvtDriverUnload, deletes
// the driver's framework objects and unbinds. PASSIVE_LEVEL.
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

// WdfDriverCreate. PASSIVE_LEVEL, in DriverEntry.
extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER* Driver)
{
    using namespace host::kmdf;
    const char* routine = "WdfDriverCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    (void)RegistryPath;  // the host keeps no per-driver registry
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (DriverObject == nullptr || DriverConfig == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    FrameworkBindings& bindings = FrameworkBindings::Instance();
    if (!bindings.IsBound(DriverObject)) {
        host::Unsupported(routine, "a driver that was not started through FxDriverEntry");
    }
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0) {
        host::Unsupported(routine, "a Plug and Play driver (no WdfDriverInitNonPnpDriver)");
    }
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) != 0) {
        host::Unsupported(routine, "WdfDriverInitNoDispatchOverride");
    }
    if ((DriverConfig->DriverInitFlags & ~(WdfDriverInitNonPnpDriver | WdfDriverInitNoDispatchOverride)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Nobody adds devices to a non-PnP driver.
    if (DriverConfig->EvtDriverDeviceAdd != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ObjectSettings settings;
    status = ReadObjectAttributes(DriverAttributes, ObjectKind::Driver, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (settings.parent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (bindings.DriverOf(DriverObject) != nullptr) {
        Violation(routine, "called a second time for the driver");
    }

    auto driver = std::make_shared<host::kmdf::Driver>(DriverObject, *DriverConfig);
    if (!settings.context.empty()) {
        void* memory = nullptr;
        driver->contexts().Add(settings.context, &memory);
    }
    ObjectTable::Instance().Insert(driver, nullptr);
    bindings.SetDriver(DriverObject, driver);
    // The framework answers every request of the driver's devices itself.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) {
        dispatch = DispatchIrp;
    }
    if (Driver != nullptr) {
        *Driver = static_cast<WDFDRIVER>(driver->handle());
    }
    return STATUS_SUCCESS;
}
