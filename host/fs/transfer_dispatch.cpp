// IRP_MJ_READ, IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS on host files. The
// volume devices do neither buffered nor direct I/O, so the data moves
// between the host file and the requester's own buffer (UserBuffer, or the
// memory an MDL maps when a request comes with one).
#include "host/fs/fs_dispatch.h"
#include "host/fs/open_file.h"

namespace host::fs {
namespace {

void* TransferBuffer(PIRP irp)
{
    if (irp->MdlAddress != nullptr) {
        return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    }
    return irp->UserBuffer;
}

}  // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_READ");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR transferred = 0;
    NTSTATUS status = OpenFile::Of(stack->FileObject)
                          .Read(stack->Parameters.Read.ByteOffset.QuadPart, stack->Parameters.Read.Length,
                                TransferBuffer(irp), &transferred);
    return CompleteRequest(irp, status, transferred);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_WRITE");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR transferred = 0;
    NTSTATUS status = OpenFile::Of(stack->FileObject)
                          .Write(stack->Parameters.Write.ByteOffset.QuadPart, stack->Parameters.Write.Length,
                                 TransferBuffer(irp), &transferred);
    return CompleteRequest(irp, status, transferred);
}

NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_FLUSH_BUFFERS");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return CompleteRequest(irp, OpenFile::Of(stack->FileObject).Flush(), 0);
}

}  // namespace host::fs
