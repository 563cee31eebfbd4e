/*
 * Routes an IRP sent to a framework device by its major function, and ends in one of two ways.
 * Either the IRP is completed here and its final status returned, or a Request takes it over, the
 * IRP is marked pending and STATUS_PENDING is returned. The file object made at create ties the
 * handle's later IRPs together: cleanup and close find it again through the WDM file object, and
 * close deletes it.
 */
#include "host/kmdf/irp_dispatch.h"

#include <memory>

#include "host/io/irp_flow.h"
#include "host/kmdf/device.h"
#include "host/kmdf/object.h"
#include "host/kmdf/request.h"

namespace host::kmdf {
namespace {

// Returns the status from its parameter, not from the IRP, because the IRP may no longer exist
// once it has been completed. Information is zero since no path that ends here transfers data.
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    io::CompleteRequest(irp);
    return status;
}

NTSTATUS DispatchCreate(const std::shared_ptr<Device>& device, PIRP irp)
{
    const std::optional<FileObjectSettings>& files = device->settings().fileObjects;
    if (!files) {
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    PFILE_OBJECT wdmFile = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (wdmFile == nullptr) {
        return CompleteIrp(irp, STATUS_INVALID_PARAMETER);
    }
    std::shared_ptr<FileObject> file = FileObject::Create(device, wdmFile);
    if (file == nullptr) {
        return CompleteIrp(irp, STATUS_DELETE_PENDING);
    }
    // The file object stays in place even without a create callback, so that cleanup and close can
    // still find it for theirs.
    if (files->create == nullptr) {
        return CompleteIrp(irp, STATUS_SUCCESS);
    }
    // The create stays pending until the driver completes it, perhaps from
    // another thread; the I/O manager waits for that.
    std::shared_ptr<Request> request = Request::Create(device, irp, file);
    // Must precede the callback, which may complete the request before it returns. From here on
    // the only valid return value is STATUS_PENDING, and the create's real result reaches the
    // sender through the IRP.
    IoMarkIrpPending(irp);
    files->create(static_cast<WDFDEVICE>(device->handle()), static_cast<WDFREQUEST>(request->handle()),
                  static_cast<WDFFILEOBJECT>(file->handle()));
    return STATUS_PENDING;
}

NTSTATUS DispatchCleanup(const std::shared_ptr<Device>& device, PIRP irp)
{
    const std::optional<FileObjectSettings>& files = device->settings().fileObjects;
    // Cleanup only notifies the driver. The file object and its handle live on until close.
    if (files && files->cleanup != nullptr) {
        PFILE_OBJECT wdmFile = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (std::shared_ptr<FileObject> file = device->FindFileObject(wdmFile)) {
            files->cleanup(static_cast<WDFFILEOBJECT>(file->handle()));
        }
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(const std::shared_ptr<Device>& device, PIRP irp)
{
    const std::optional<FileObjectSettings>& files = device->settings().fileObjects;
    if (files) {
        PFILE_OBJECT wdmFile = IoGetCurrentIrpStackLocation(irp)->FileObject;
        if (std::shared_ptr<FileObject> file = device->FindFileObject(wdmFile)) {
            if (files->close != nullptr) {
                files->close(static_cast<WDFFILEOBJECT>(file->handle()));
            }
            // Comes after the close callback, which still needs a handle that resolves, and runs
            // whether or not the driver has such a callback.
            DeleteObjectTree(file);
        }
    }
    return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchTransfer(const std::shared_ptr<Device>& device, PIRP irp)
{
    std::shared_ptr<Request> request = Request::Create(device, irp);
    // Marked before anything can complete it on another thread.
    IoMarkIrpPending(irp);
    if (PFN_WDF_IO_IN_CALLER_CONTEXT inCaller = device->settings().inCallerContext) {
        // The driver passes it on with WdfDeviceEnqueueRequest, or completes it.
        inCaller(static_cast<WDFDEVICE>(device->handle()), static_cast<WDFREQUEST>(request->handle()));
        return STATUS_PENDING;
    }
    // Reached only without a caller-context callback; with one, the request gets to a queue only
    // if the driver passes it on.
    NTSTATUS status = device->Enqueue(request);
    // A failure means that no queue holds the request, so it is completed here. The sender reads
    // the failure from the IRP, as STATUS_PENDING is still returned for an IRP already marked.
    if (!NT_SUCCESS(status)) {
        request->Complete(status, 0, "the framework");
    }
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    std::shared_ptr<Device> device = Device::FromWdm(deviceObject);
    if (device == nullptr) {
        bool closing = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
        return CompleteIrp(irp, closing ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE);
    }
    switch (major) {
    case IRP_MJ_CREATE: return DispatchCreate(device, irp);
    case IRP_MJ_CLEANUP: return DispatchCleanup(device, irp);
    case IRP_MJ_CLOSE: return DispatchClose(device, irp);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_DEVICE_CONTROL: return DispatchTransfer(device, irp);
    default: return CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace host::kmdf
