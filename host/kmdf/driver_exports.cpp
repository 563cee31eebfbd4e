// WdfDriverCreate. PASSIVE_LEVEL, in DriverEntry.
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/framework_bindings.h"
#include "host/kmdf/irp_dispatch.h"
#include "host/kmdf/object_attributes.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/violation.h"

// Every check comes before the first side effect, so a call that returns an error has left the
// object table, the bindings and the driver object's dispatch table as they were.
extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                    PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    using namespace host::kmdf;
    const char* routine = "WdfDriverCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    // An injected failure wins over whatever the argument checks would have returned.
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    (void)RegistryPath;  // the host keeps no per-driver registry
    // Cleared ahead of the argument checks, so a rejected call leaves a null handle and not a
    // stale one.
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
    // The size is compared before the flags and callbacks are read, since a structure of another
    // size may be laid out differently.
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0) {
        host::Unsupported(routine, "a Plug and Play driver (no WdfDriverInitNonPnpDriver)");
    }
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) != 0) {
        host::Unsupported(routine, "WdfDriverInitNoDispatchOverride");
    }
    // Rejects bits other than the two flags tested above. With their WDF values 1 and 2, flags of
    // 0x5 leave 0x4 and fail, while 0x1 leaves 0 and passes.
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
    // DriverOf turns non-null only through SetDriver below, so an attempt that failed earlier does
    // not count as a first call.
    if (bindings.DriverOf(DriverObject) != nullptr) {
        Violation(routine, "called a second time for the driver");
    }

    auto driver = std::make_shared<host::kmdf::Driver>(DriverObject, *DriverConfig);
    // The context is attached before the object enters the table, so a lookup by handle cannot
    // find the driver without it.
    if (!settings.context.empty()) {
        void* memory = nullptr;
        driver->contexts().Add(settings.context, &memory);
    }
    ObjectTable::Instance().Insert(driver, nullptr);
    // From here the entry stub finds the driver through the bindings and deletes its object tree
    // on unload or when DriverEntry fails.
    bindings.SetDriver(DriverObject, driver);
    // The framework answers every request of the driver's devices itself.
    for (PDRIVER_DISPATCH& dispatch : DriverObject->MajorFunction) {
        // Replaces every entry, including those DriverEntry stored before this call.
        dispatch = DispatchIrp;
    }
    if (Driver != nullptr) {
        *Driver = static_cast<WDFDRIVER>(driver->handle());
    }
    return STATUS_SUCCESS;
}
