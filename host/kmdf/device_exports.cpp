// Framework devices. Creation, initialisation and links at PASSIVE_LEVEL;
// the queries and WdfDeviceEnqueueRequest at up to DISPATCH_LEVEL.
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/device.h"
#include "host/kmdf/device_init.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/object_attributes.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/request.h"
#include "host/kmdf/violation.h"
#include "host/rtl/utf16.h"

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

namespace {

// Exported device routines that turn the driver's handles into framework objects and pass the work
// on to them. Each export checks the IRQL first, then consults the fault plan, and only after that
// resolves a handle or an init. Those returning NTSTATUS can be made to fail there, before any
// framework state changes; the others are merely observed. WdfDeviceCreate consumes a device init
// and yields the WDFDEVICE that the other exports look up through GetDevice, which passes on the
// name of the calling routine.
std::shared_ptr<host::kmdf::Device> GetDevice(WDFDEVICE device, const char* routine)
{
    return ObjectTable::Instance().Get<host::kmdf::Device>(device, ObjectKind::Device, routine);
}

}  // namespace

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                    WDFDEVICE* Device)
{
    const char* routine = "WdfDeviceCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    if (DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Device = nullptr;
    // A reference into the caller's record, not a copy: it is good only until FreeDeviceInit
    // below.
    WDFDEVICE_INIT& init = host::kmdf::CheckDeviceInit(*DeviceInit, routine);
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(DeviceAttributes, ObjectKind::Device, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Divergence: a device's parent is always its driver, and the real
    // framework refuses any other with a status of its own
    // (STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED) that the host does not define.
    if (settings.parent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<host::kmdf::Device> device;
    // The device takes its own copy of the settings and its own reference to the driver, so
    // nothing in it points back into the init.
    status = host::kmdf::Device::Create(init.driver, init.settings, settings.context, &device);
    if (!NT_SUCCESS(status)) {
        return status;  // the init stays the caller's
    }
    // Freed only once creation has succeeded, so that after a failure the driver can retry with
    // the same init or free it. The caller's pointer is cleared as well, so reusing it is reported
    // as a NULL init.
    host::kmdf::FreeDeviceInit(*DeviceInit);
    *DeviceInit = nullptr;
    *Device = static_cast<WDFDEVICE>(device->handle());
    return STATUS_SUCCESS;
}

extern "C" VOID WdfControlFinishInitializing(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfControlFinishInitializing");
    host::fault::Observe("WdfControlFinishInitializing");
    // Clears DO_DEVICE_INITIALIZING on the WDM device; until then the platform's I/O manager
    // refuses opens of it.
    GetDevice(Device, "WdfControlFinishInitializing")->FinishInitializing();
}

extern "C" NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    const char* routine = "WdfDeviceCreateSymbolicLink";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    // The handle is resolved before the name is checked, so a bad handle is reported even when the
    // name is NULL.
    std::shared_ptr<host::kmdf::Device> device = GetDevice(Device, routine);
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->CreateSymbolicLink(host::View(*SymbolicLinkName));
}

// The queries below cannot fail on the platform, so the fault plan only
// counts them: a NULL from them would be a failure the driver never meets.

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceGetDefaultQueue");
    host::fault::Observe("WdfDeviceGetDefaultQueue");
    // The local reference keeps the queue object alive while its handle is read, even if the
    // device drops its default queue meanwhile.
    std::shared_ptr<host::kmdf::IoQueue> queue = GetDevice(Device, "WdfDeviceGetDefaultQueue")->defaultQueue();
    return queue == nullptr ? nullptr : static_cast<WDFQUEUE>(queue->handle());
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceGetDriver");
    host::fault::Observe("WdfDeviceGetDriver");
    return static_cast<WDFDRIVER>(GetDevice(Device, "WdfDeviceGetDriver")->driver().handle());
}

extern "C" NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    const char* routine = "WdfDeviceEnqueueRequest";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Device> device = GetDevice(Device, routine);
    auto request = ObjectTable::Instance().Get<host::kmdf::Request>(Request, ObjectKind::Request, routine);
    // Must come before Enqueue, which goes straight to this device's default queue without
    // comparing devices.
    if (request->device() != device) {
        host::kmdf::Violation(routine, "request " + host::kmdf::FormatHandle(Request) +
                                           " belongs to another device");
    }
    return device->Enqueue(request);
}
