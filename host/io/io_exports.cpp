// The I/O manager's platform routines for drivers, devices and links.
#include "io.h"
#include "host/fault/fault_plan.h"
#include "host/io/device_objects.h"
#include "host/io/driver_objects.h"
#include "host/io/symbolic_links.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/rtl/utf16.h"

namespace {

// Above every IRQL: the routine may be called at any.
constexpr KIRQL kHighLevel = 31;

}  // namespace

extern "C" NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDriver");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoCreateDriver", &injected)) {
        return injected;
    }
    // The real routine makes up a name when given none; every caller here names
    // its driver.
    if (DriverName == nullptr) {
        host::Unsupported("IoCreateDriver", "a driver without a name");
    }
    return host::io::CreateDriver(host::View(*DriverName), InitializationFunction);
}

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoCreateDevice", &injected)) {
        return injected;
    }
    return host::io::CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                  Exclusive, nullptr, DeviceObject);
}

extern "C" NTSTATUS NTAPI IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                               PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                               ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                               PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                                               PDEVICE_OBJECT* DeviceObject)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDeviceSecure");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoCreateDeviceSecure", &injected)) {
        return injected;
    }
    // The real platform lets the registry key of the device class override the
    // SDDL; the host has no registry, so the class changes nothing.
    UNREFERENCED_PARAMETER(DeviceClassGuid);
    if (DefaultSDDLString == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return host::io::CreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                  Exclusive, DefaultSDDLString, DeviceObject);
}

extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    host::fault::Observe("IoDeleteDevice");
    host::io::DeleteDevice(DeviceObject);
}

extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoCreateSymbolicLink", &injected)) {
        return injected;
    }
    return host::io::CreateSymbolicLink(host::View(*SymbolicLinkName), host::View(*DeviceName));
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoDeleteSymbolicLink", &injected)) {
        return injected;
    }
    return host::io::DeleteSymbolicLink(host::View(*SymbolicLinkName));
}

extern "C" PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    host::RequireIrqlAtMost(kHighLevel, "IoGetRelatedDeviceObject");
    // The platform's routine cannot fail: a referenced file object always
    // has a device. It is counted and can be held at a gate, never made to fail, so
    // that no sweep hands a driver a NULL the platform never gives.
    host::fault::Observe("IoGetRelatedDeviceObject");
    return host::io::RelatedDevice(FileObject);
}
