// IRP_MJ_CLEANUP (the file object's last handle went: its share access stops
// counting) and IRP_MJ_CLOSE (its last reference went: the host descriptor is
// closed and the open's state freed).
#include "host/fs/fs_dispatch.h"
#include "host/fs/open_file.h"

namespace host::fs {

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_CLEANUP");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    OpenFile::Of(stack->FileObject).Cleanup();
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_CLOSE");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    delete &OpenFile::Of(fileObject);
    fileObject->FsContext = nullptr;
    fileObject->FsContext2 = nullptr;
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

}  // namespace host::fs
