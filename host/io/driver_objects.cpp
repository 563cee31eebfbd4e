// Driver objects: creation with the driver's initialisation, unloading.
#include "host/io/driver_objects.h"

#include <string>

#include "host/io/irp_flow.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ob/directory.h"
#include "host/ob/object_namespace.h"

namespace host::io {
namespace {

// Creates driver objects, keeps each one's device list and unloads them. CreateDriver names a
// DriverHost, runs the driver's initialisation on it and keeps the creation reference on success;
// DeleteDriver runs the unload routine, removes the name and releases that reference. Devices hold
// references too, so the object can outlive DeleteDriver until the last of them is gone.
constexpr CSHORT IO_TYPE_DRIVER = 4;

// What a driver's dispatch table holds for the requests it does not handle.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp)
{
    UNREFERENCED_PARAMETER(device);
    // The status in the IRP and the returned one must agree. The return repeats the constant
    // because the IRP may no longer be touched once completed.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp);
    return STATUS_INVALID_DEVICE_REQUEST;
}

bool StartsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() > prefix.size() && ob::NamesEqual(text.substr(0, prefix.size()), prefix);
}

void SetString(UNICODE_STRING* string, const std::u16string& text)
{
    // The UNICODE_STRING borrows the text's buffer, so the text must outlive it and stay
    // unmodified. Lengths are in bytes: the 11 characters of \Driver\Foo give Length 22 and
    // MaximumLength 24, which counts the terminator.
    string->Buffer = const_cast<PWSTR>(text.c_str());
    string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string->MaximumLength = static_cast<USHORT>(string->Length + sizeof(WCHAR));
}

}  // namespace

DriverHost::DriverHost(std::u16string_view name) : ob::Object(ob::ObjectKind::Driver), name_(name)
{
    ob::InitializeBody(&embedded_, this);
    DRIVER_OBJECT* driver = &embedded_.body;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    SetString(&driver->DriverName, name_);
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) {
        entry = InvalidDeviceRequest;
    }
    // The service key a loaded driver is given; the host keeps no registry,
    // so the path only names the service.
    registryPath_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" +
                    std::u16string(name.substr(name.rfind(u'\\') + 1));
    // Set once the path is complete, as later changes could move its buffer. For \Driver\Marovel
    // the path ends in \Services\Marovel.
    SetString(&registryPathString_, registryPath_);
}

DriverHost* DriverHost::From(PDRIVER_OBJECT driver, const char* routine)
{
    ob::Object* object = ob::ObjectFromBody(driver, routine);
    if (object->kind() != ob::ObjectKind::Driver) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 std::string(routine) + " was given an object that is not a driver");
    }
    return static_cast<DriverHost*>(object);
}

void DriverHost::LinkDevice(PDEVICE_OBJECT device)
{
    std::lock_guard guard(devicesLock_);
    device->NextDevice = embedded_.body.DeviceObject;
    embedded_.body.DeviceObject = device;
}

void DriverHost::UnlinkDevice(PDEVICE_OBJECT device)
{
    std::lock_guard guard(devicesLock_);
    // Walks the links rather than the devices, so removing the head needs no special case. A
    // device not in the list changes nothing.
    for (PDEVICE_OBJECT* link = &embedded_.body.DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            device->NextDevice = nullptr;
            return;
        }
    }
}

NTSTATUS CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE initialize)
{
    if (!StartsWith(name, u"\\Driver\\") && !StartsWith(name, u"\\FileSystem\\")) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    auto* host = new DriverHost(name);
    ob::Ref<DriverHost> created = ob::Ref<DriverHost>::Adopt(host);
    host->driver()->DriverInit = initialize;
    // The name is in place before initialisation runs, so a name that cannot be inserted fails
    // without the driver's code having been called.
    NTSTATUS status = ob::Namespace::Instance().Insert(name, host);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IoCreateDriver: a driver initialises at PASSIVE_LEVEL");
    }
    status = initialize(host->driver(), &host->registryPathString_);
    if (!NT_SUCCESS(status)) {
        ob::Namespace::Instance().RemoveName(host);
        return status;  // `created` drops the creation reference
    }
    created.Detach();  // the creation reference, given up by DeleteDriver
    return STATUS_SUCCESS;
}

void DeleteDriver(PDRIVER_OBJECT driver)
{
    DriverHost* host = DriverHost::From(driver, "DeleteDriver");
    // The unload routine runs while the driver object still has its name and its creation
    // reference, so it can delete its devices through it.
    if (driver->DriverUnload != nullptr) {
        driver->DriverUnload(driver);
    }
    ob::Namespace::Instance().RemoveName(host);
    host->Release();
}

}  // namespace host::io
