// Volume dismount. PASSIVE_LEVEL, in the control device's work item, one at
// a time. The disk's Lock is not taken: while the file system flushes in
// answer to the lock and dismount requests, its writes reach the disk
// through the disk's own queue and work item, which keep working until the
// dismount is done. The waits block only the control device's work item.
#include "driver/driver_routines.h"

#define DISMOUNT_ATTEMPTS 200
#define DISMOUNT_RETRY_MS 100

// Builds the disk's device name into Buffer, from a zero-filled mount
// record carrying the disk's naming fields, so the name builder gives the
// same name as at mount time. Not inlined: the record would otherwise share
// a frame with the caller's name buffer, which the caller holds while its
// request goes down to the volume.
static DECLSPEC_NOINLINE VOID BuildDiskDeviceName(PMAROVEL_DEVICE_EXTENSION Context, PWCHAR Buffer, SIZE_T BufferSize)
{
    PAGED_CODE();

    MAROVEL_MOUNT_PARAMETERS naming;
    RtlZeroMemory(&naming, sizeof(naming));
    naming.DriveLetterMount = Context->DriveLetterMount;
    naming.DriveLetter = Context->DriveLetter;
    naming.DeviceNumber = Context->DeviceNumber;
    naming.Named = Context->Named;
    if (Context->Named) {
        (VOID) RtlStringCchCopyW(naming.Name, MAROVEL_NAME_CHARS, Context->Name);
    }
    BuildDeviceName(&naming, Buffer, BufferSize);
}

// Opens the disk's own device by name and references the handle's file
// object. On success both must be released with CloseVolume; on failure
// neither is held.
NTSTATUS OpenVolume(PMAROVEL_DEVICE_EXTENSION Context, PHANDLE Handle, PFILE_OBJECT* FileObject)
{
    PAGED_CODE();

    WCHAR deviceNameBuffer[MAROVEL_NAME_BUFFER_CHARS];
    BuildDiskDeviceName(Context, deviceNameBuffer, sizeof(deviceNameBuffer));

    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, deviceNameBuffer);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &deviceName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    IO_STATUS_BLOCK ioStatus;
    HANDLE handle;
    NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &ioStatus, NULL,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PVOID object;
    status = ObReferenceObjectByHandle(handle, FILE_READ_DATA, NULL, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return status;
    }

    *Handle = handle;
    *FileObject = (PFILE_OBJECT)object;
    return STATUS_SUCCESS;
}

// Sends a file-system control to the volume the file object is open on and
// returns its final status. The I/O manager frees the request when it
// completes.
NTSTATUS SendFsControl(PFILE_OBJECT FileObject, ULONG ControlCode, PVOID InputBuffer, ULONG InputLength,
                       PVOID OutputBuffer, ULONG OutputLength)
{
    PAGED_CODE();

    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(FileObject);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    IO_STATUS_BLOCK ioStatus;
    PIRP irp = IoBuildDeviceIoControlRequest(ControlCode, device, InputBuffer, InputLength, OutputBuffer, OutputLength,
                                             FALSE, &event, &ioStatus);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The lengths and the code the builder stored serve unchanged as the
    // file-system control's parameters.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    stack->MinorFunction = IRP_MN_USER_FS_REQUEST;
    stack->FileObject = FileObject;

    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        (VOID) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
        status = ioStatus.Status;
    }
    return status;
}

// Releases what OpenVolume gave; closing the handle also ends a volume lock.
VOID CloseVolume(HANDLE Handle, PFILE_OBJECT FileObject)
{
    PAGED_CODE();

    ObDereferenceObject(FileObject);
    ZwClose(Handle);
}

// Sleeps on a timer of the platform clock. When the timer cannot be
// allocated the sleep is skipped.
VOID SleepMilliseconds(LONG Milliseconds)
{
    PAGED_CODE();

    PKTIMER timer = (PKTIMER)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), MAROVEL_TAG_SPAN);
    if (timer == NULL) {
        return;
    }

    KeInitializeTimerEx(timer, NotificationTimer);
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = (LONGLONG)Milliseconds * -10000;  // relative, in 100-ns units
    (VOID) KeSetTimerEx(timer, dueTime, 0, NULL);
    (VOID) KeWaitForSingleObject(timer, Executive, KernelMode, FALSE, NULL);
    ExFreePoolWithTag(timer, MAROVEL_TAG_SPAN);
}

// Sends the control until it succeeds (or Accept says its failure is as
// good), at most DISMOUNT_ATTEMPTS times, sleeping after every failed
// attempt, the last one included.
static NTSTATUS SendWithRetries(PFILE_OBJECT FileObject, ULONG ControlCode, NTSTATUS Accepted)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < DISMOUNT_ATTEMPTS; attempt++) {
        status = SendFsControl(FileObject, ControlCode, NULL, 0, NULL, 0);
        if (NT_SUCCESS(status) || status == Accepted) {
            return STATUS_SUCCESS;
        }
        SleepMilliseconds(DISMOUNT_RETRY_MS);
    }
    return status;
}

// Deletes the disk's link by the full name the factory made it with, so
// that it is never looked up again through another namespace: the link of
// an ordinary user's drive letter is in that user's DOS devices whoever's
// thread this is, and no other link of the same name is touched. Also used
// by the driver's unload.
NTSTATUS DeleteDiskLink(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    UNICODE_STRING linkPath;
    RtlInitUnicodeString(&linkPath, Context->LinkPath);
    return IoDeleteSymbolicLink(&linkPath);
}

// Locks and dismounts the file system on the disk, then deletes its link.
// Returns the status of the link's deletion, or the failure that stopped it;
// after a failure the disk is unchanged (only a failed link deletion comes
// after the file system has been dismounted).
NTSTATUS DismountVolume(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    HANDLE handle;
    PFILE_OBJECT fileObject;
    NTSTATUS status = OpenVolume(Context, &handle, &fileObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = SendWithRetries(fileObject, FSCTL_LOCK_VOLUME, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) {
        goto Close;
    }

    // A volume that is already dismounted counts as dismounted. The lock is
    // not requested again.
    status = SendWithRetries(fileObject, FSCTL_DISMOUNT_VOLUME, STATUS_VOLUME_DISMOUNTED);
    if (!NT_SUCCESS(status)) {
        goto Close;
    }

    status = DeleteDiskLink(Context);

Close:
    CloseVolume(handle, fileObject);
    return status;
}
