// Device teardown. PASSIVE_LEVEL, in the control device's work item (or on
// the factory's failure path), so unmounts and mounts happen one at a time.
//
// Lock order: the disk's Lock is held only while Active is cleared and the
// image is unbound. It is never held while the dismount runs (the file
// system's flushing writes must still reach the disk through its queue and
// work item) nor while the queue or the work item is deleted (a running
// work-item callback may itself be waiting for the Lock).
#include "driver/driver_routines.h"

// Releases what a device context owns: the work item, then a disk's image
// binding and its owner's identity, or every disk on the control device's
// list. Does not delete the device. Has no failure.
VOID TeardownContext(WDFDEVICE Device)
{
    PAGED_CODE();

    PMAROVEL_DEVICE_EXTENSION context = GetDeviceContext(Device);
    DeleteWorkItem(context);

    if (context->IsDisk) {
        UnbindImage(context);
        ReleaseClient(&context->Owner);
        return;
    }

    // Only reached on the factory's failure path, while the list is still
    // empty; a disk whose unmount fails stays but is no longer listed.
    if (context->DiskLinkValid) {
        PMAROVEL_DEVICE_EXTENSION disk;
        while ((disk = TakeLastDisk(context)) != NULL) {
            (VOID) UnmountDevice(disk->Device);
        }
    }
}

// Stops a disk from accepting work and unbinds its image. A request the
// work item is serving holds the Lock: this waits for it. Takes and
// releases the disk's Lock.
static VOID DeactivateDisk(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    WdfWaitLockAcquire(Context->Lock, NULL);
    Context->Active = FALSE;
    UnbindImage(Context);
    WdfWaitLockRelease(Context->Lock);
}

// The driver's unload with disks still mounted: takes each disk off the
// control device's list, newest first, deletes its link by its recorded
// name, deactivates it and releases its context. The devices themselves
// (with their queues and the raw volumes on them) the framework deletes
// after the unload routine returns. No volume is dismounted: nothing has a
// device open, so no file system holds data for the disk. A link whose
// deletion fails is left, as nothing else could delete it either. Runs when
// no control request can (the platform unloads a driver only when none of
// its devices is open), so the list needs no other guard. No lock held on
// entry; each disk's Lock is taken and released by DeactivateDisk.
VOID ReleaseDisksAtUnload(PMAROVEL_DEVICE_EXTENSION Control)
{
    PAGED_CODE();

    if (!Control->DiskLinkValid) {
        return;
    }
    PMAROVEL_DEVICE_EXTENSION disk;
    while ((disk = TakeLastDisk(Control)) != NULL) {
        (VOID) DeleteDiskLink(disk);
        DeactivateDisk(disk);
        TeardownContext(disk->Device);
    }
}

// Unmounts one disk: dismounts the file system on it and removes its link,
// stops it from accepting work, unbinds the image and deletes the device.
// A failure (only the dismount's) leaves the disk in place, Active, bound
// and serving requests. On success the device and its context are gone.
NTSTATUS UnmountDevice(WDFDEVICE Device)
{
    PAGED_CODE();

    PMAROVEL_DEVICE_EXTENSION context = GetDeviceContext(Device);

    NTSTATUS status = DismountVolume(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    DeactivateDisk(context);

    // A request that was waiting for the Lock now finds no image and fails
    // with STATUS_DELETE_PENDING. Deleting the work item waits for it.
    DeleteDefaultQueue(Device);
    TeardownContext(Device);
    WdfObjectDelete(Device);
    return status;
}
