// The raw file system's dispatch routines. A raw volume has no files: it
// opens as a whole, answers the volume's file-system controls itself and
// passes transfers and device controls unchanged to the disk below. Creates,
// cleanups, closes and controls run at PASSIVE_LEVEL; transfers at up to
// DISPATCH_LEVEL, taking no lock.
#include "host/rawfs/raw_dispatch.h"

#include <mutex>

#include "host/io/device_objects.h"
#include "host/io/irp_flow.h"
#include "host/rawfs/raw_volume.h"

namespace host::rawfs {
namespace {

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    io::CompleteRequest(irp);
    return status;
}

// The volume itself: no name below it, or only its root.
bool NamesTheVolume(const UNICODE_STRING& name)
{
    return name.Length == 0 || (name.Length == sizeof(WCHAR) && name.Buffer[0] == u'\\');
}

// Divergence: the platform's file systems, the raw one among them, also check
// share access between the openers of a volume. The host's raw volume does
// not: whether a busy disk may be dismounted is decided by the lock request,
// which is refused while anyone else has it open, never by a client's share
// mode failing the dismounting driver's own open.
NTSTATUS NTAPI RawCreate(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file == nullptr || !NamesTheVolume(file->FileName)) {
        return Finish(irp, STATUS_INVALID_PARAMETER);
    }
    NTSTATUS status;
    {
        std::lock_guard guard(RawVolume::MountLock());
        status = RawVolume::Of(device)->OpenLocked(file);
    }
    return Finish(irp, status, NT_SUCCESS(status) ? FILE_OPENED : 0);
}

NTSTATUS NTAPI RawCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    {
        std::lock_guard guard(RawVolume::MountLock());
        RawVolume::Of(device)->CleanupLocked(file);
    }
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS NTAPI RawClose(PDEVICE_OBJECT device, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    bool deleteVolume;
    {
        std::lock_guard guard(RawVolume::MountLock());
        deleteVolume = RawVolume::Of(device)->CloseLocked(file);
    }
    // The closing file object still holds the device's memory, so the
    // request completes after the device is gone from its driver.
    if (deleteVolume) {
        io::DeleteDevice(device);
    }
    return Finish(irp, STATUS_SUCCESS);
}

// Reads, writes and device controls: the disk gets the request as it came,
// with the buffers the I/O manager built by the disk's own I/O flags, and
// completes it back through this location.
NTSTATUS NTAPI RawPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    RawVolume* volume = RawVolume::Of(device);
    if (volume->dismounted()) {
        return Finish(irp, STATUS_VOLUME_DISMOUNTED);
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    *next = *current;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
    return io::CallDriver(io::TopOfStack(volume->disk()), irp);
}

NTSTATUS NTAPI RawFileSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = location->FileObject;
    RawVolume* volume = RawVolume::Of(device);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    bool deleteVolume = false;
    {
        std::lock_guard guard(RawVolume::MountLock());
        if (volume->dismounted()) {
            status = STATUS_VOLUME_DISMOUNTED;
        } else if (location->MinorFunction != IRP_MN_USER_FS_REQUEST) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            switch (location->Parameters.FileSystemControl.FsControlCode) {
            case FSCTL_LOCK_VOLUME: status = volume->LockLocked(file); break;
            case FSCTL_UNLOCK_VOLUME: status = volume->UnlockLocked(file); break;
            case FSCTL_DISMOUNT_VOLUME:
                if (volume->Owns(file)) {
                    deleteVolume = volume->DismountLocked();
                    status = STATUS_SUCCESS;
                } else {
                    status = STATUS_INVALID_PARAMETER;
                }
                break;
            default: status = STATUS_INVALID_DEVICE_REQUEST; break;
            }
        }
    }
    if (deleteVolume) {
        io::DeleteDevice(device);
    }
    return Finish(irp, status);
}

}  // namespace

void InstallDispatch(PDRIVER_OBJECT driver)
{
    driver->MajorFunction[IRP_MJ_CREATE] = RawCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = RawCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = RawClose;
    driver->MajorFunction[IRP_MJ_READ] = RawPassDown;
    driver->MajorFunction[IRP_MJ_WRITE] = RawPassDown;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RawPassDown;
    driver->MajorFunction[IRP_MJ_FILE_SYSTEM_CONTROL] = RawFileSystemControl;
}

}  // namespace host::rawfs
