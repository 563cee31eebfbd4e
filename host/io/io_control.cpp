// Device and file-system controls through a handle: the control code's access
// bits against the handle's granted access, then the request.
#include "host/io/control_buffers.h"
#include "host/io/device_objects.h"
#include "host/io/io_manager.h"
#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/io/open_handle.h"

namespace host::io {

// Sends a device or file-system control through a handle and waits for the result. The handle is
// resolved and its granted access checked first; then an IRP is built for the top of the file
// object's device stack, given its buffers by transfer method, and sent.
NTSTATUS ControlFile(const Caller& caller, ob::HandleValue handle, ControlMajor major, ULONG code, const void* input,
                     ULONG inputLength, void* output, ULONG outputLength, IO_STATUS_BLOCK* ioStatus)
{
    OpenHandle open;
    NTSTATUS status = open.Resolve(caller, handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A code asking for both read and write needs both rights on the handle; one with neither bit
    // (FILE_ANY_ACCESS) passes with any handle that resolved.
    ULONG access = ACCESS_FROM_CTL_CODE(code);
    if (((access & FILE_READ_ACCESS) && !open.Grants(FILE_READ_DATA)) ||
        ((access & FILE_WRITE_ACCESS) && !open.Grants(FILE_WRITE_DATA))) {
        return STATUS_ACCESS_DENIED;
    }
    open.Serialize();
    PFILE_OBJECT file = open.file();
    PDEVICE_OBJECT target = RelatedDevice(file);
    IssuedIrp irp(target->StackSize);
    PIO_STACK_LOCATION location = irp.FirstLocation();
    if (major == ControlMajor::Device) {
        location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    } else {
        location->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
        location->MinorFunction = IRP_MN_USER_FS_REQUEST;
    }
    location->FileObject = file;
    irp->RequestorMode = caller.mode;
    irp->Tail.Overlay.OriginalFileObject = file;
    AttachControlBuffers(irp.get(), location, code, input, inputLength, output, outputLength);

    status = SendAndWait(target, irp.get());
    // Filled once the request was sent; the earlier returns leave the caller's block untouched.
    // Information is copied here because the IRP ends with this scope.
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = irp->IoStatus.Information;
    }
    return status;
}

}  // namespace host::io
