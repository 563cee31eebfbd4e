// Image binding: attaches an image file to a new disk device. PASSIVE_LEVEL,
// in the control device's work item, one mount at a time; the disk has
// neither queue nor link yet, so nothing else touches its context and no
// lock is needed. The wait lock is made last.
//
// Layout of an image: the bytes before DataOffset are never read or written
// (room for a header of the client's own); byte d of the disk is byte
// DataOffset + d of the file; the disk is DiskLength bytes long and ends at
// or before the end of the file.
#include "driver/driver_routines.h"

#define READ_ONLY_ACCESS  (GENERIC_READ | SYNCHRONIZE)
#define READ_WRITE_ACCESS (GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE)
// Unbuffered, synchronous (so the handle has a current position), random access.
#define IMAGE_CREATE_OPTIONS \
    (FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS)

// The disk's block buffer. The pool gives blocks of a page or more page-aligned,
// as non-cached transfers need; non-paged, so that the plain text staged in
// it is never written to the paging file.
static NTSTATUS AllocateBlockBuffer(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    Context->BlockBuffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, MAROVEL_BLOCK_BYTES, MAROVEL_TAG_BLOCK);
    return (Context->BlockBuffer != NULL) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// It last held a block of plain text, or of a plain disk's data.
static VOID ReleaseBlockBuffer(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    if (Context->BlockBuffer != NULL) {
        RtlSecureZeroMemory(Context->BlockBuffer, MAROVEL_BLOCK_BYTES);
        ExFreePoolWithTag(Context->BlockBuffer, MAROVEL_TAG_BLOCK);
        Context->BlockBuffer = NULL;
    }
}

static VOID ReleaseCipherIfAny(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    if (Context->Encrypted) {
        (VOID) CloseCipher(Context);
        Context->Encrypted = FALSE;
    }
}

// Opens the image for unbuffered random access with the rights of the
// client that asked for the mount: the system thread impersonates it and the
// access check is forced, so a client cannot mount a file it could not open
// itself. A read-only mount shares the file for reading; a read-write mount
// shares it with nobody.
static NTSTATUS OpenImageFile(const MAROVEL_MOUNT_PARAMETERS* Parameters, PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    // The path is the field's characters before its first NUL, never more
    // than its 256.
    UNICODE_STRING path;
    InitFieldString(&path, Parameters->ImagePath, MAROVEL_PATH_CHARS);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_FORCE_ACCESS_CHECK, NULL, NULL);

    BOOLEAN readOnly = (Parameters->MountFlags & MAROVEL_MOUNT_READ_ONLY) != 0;
    IO_STATUS_BLOCK ioStatus;

    NTSTATUS status = ImpersonateClient(Parameters->Requester);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ZwCreateFile(&Context->ImageHandle, readOnly ? READ_ONLY_ACCESS : READ_WRITE_ACCESS, &attributes,
                          &ioStatus, NULL, FILE_ATTRIBUTE_NORMAL, readOnly ? FILE_SHARE_READ : 0, FILE_OPEN,
                          IMAGE_CREATE_OPTIONS, NULL, 0);
    RevertClient(Parameters->Requester);
    if (!NT_SUCCESS(status)) {
        Context->ImageHandle = NULL;
    }
    return status;
}

// Sizes the disk from the file's end and records the file system's alignment.
static NTSTATUS MeasureImage(const MAROVEL_MOUNT_PARAMETERS* Parameters, PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    IO_STATUS_BLOCK ioStatus;
    FILE_STANDARD_INFORMATION standard;
    NTSTATUS status = ZwQueryInformationFile(Context->ImageHandle, &ioStatus, &standard, sizeof(standard),
                                             FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Used as it comes out: not cut to a multiple of 4096.
    status = SizeDisk(standard.EndOfFile.QuadPart, Parameters->DataOffset, Parameters->Length, &Context->DiskLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    FILE_ALIGNMENT_INFORMATION alignment;
    status = ZwQueryInformationFile(Context->ImageHandle, &ioStatus, &alignment, sizeof(alignment),
                                    FileAlignmentInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Context->FileAlignment = alignment.AlignmentRequirement;
    return STATUS_SUCCESS;
}

static NTSTATUS CreateDiskLock(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Context->Device;
    return WdfWaitLockCreate(&attributes, &Context->Lock);
}

// Binds the image the parameters describe to the new disk's context, in
// which IsDisk, Device and WorkItem are set and all else is zero. On success
// every binding field is set; on failure no image handle and no cipher
// object stay open, and the caller discards the device.
NTSTATUS BindImage(const MAROVEL_MOUNT_PARAMETERS* Parameters, PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    Context->ImageHandle = NULL;
    Context->MountFlags = Parameters->MountFlags;
    Context->DriveLetterMount = Parameters->DriveLetterMount;
    Context->Encrypted = (Parameters->Encryption.Encrypted != 0) ? TRUE : FALSE;
    Context->SecretTransfers = Context->Encrypted;
    Context->DataOffset = (LONGLONG)Parameters->DataOffset;
    Context->Named = Parameters->Named;
    Context->DeviceNumber = Parameters->DeviceNumber;
    if (Parameters->Named) {
        (VOID) RtlStringCchCopyW(Context->Name, MAROVEL_NAME_CHARS, Parameters->Name);
    }

    NTSTATUS status = AllocateBlockBuffer(Context);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Context->Encrypted) {
        status = OpenCipher(Context, Parameters->Encryption.AesKey);
        if (!NT_SUCCESS(status)) {
            // OpenCipher left nothing behind and no file is open yet.
            Context->Encrypted = FALSE;
            goto FreeBlockBuffer;
        }
        RtlCopyMemory(Context->IvSeed, Parameters->Encryption.IvSeed, sizeof(Context->IvSeed));
    }

    status = OpenImageFile(Parameters, Context);
    if (!NT_SUCCESS(status)) {
        goto ReleaseCipher;
    }

    status = MeasureImage(Parameters, Context);
    if (!NT_SUCCESS(status)) {
        goto CloseImage;
    }

    Context->DriveLetter = RtlUpcaseUnicodeChar(Parameters->DriveLetter);

    // The longest possible name fits the field, so this never truncates.
    (VOID) RtlStringCbPrintfW(Context->MountPoint, sizeof(Context->MountPoint), L"\\??\\%s\\",
                              LinkTail(Parameters->LinkName));

    status = CreateDiskLock(Context);
    if (!NT_SUCCESS(status)) {
        goto CloseImage;
    }
    return STATUS_SUCCESS;

CloseImage:
    ZwClose(Context->ImageHandle);
    Context->ImageHandle = NULL;
ReleaseCipher:
    ReleaseCipherIfAny(Context);
    RtlSecureZeroMemory(Context->IvSeed, sizeof(Context->IvSeed));
    Context->DiskLength = 0;
FreeBlockBuffer:
    ReleaseBlockBuffer(Context);
    return status;
}

// Undoes the binding; releases only what is there, so it may be applied to
// a bound, partly bound or unbound context. During an unmount it runs under
// the disk's Lock after Active was cleared, so no request uses the image
// while it is closed.
VOID UnbindImage(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    if (Context->ImageHandle != NULL) {
        ZwClose(Context->ImageHandle);
        Context->ImageHandle = NULL;
    }
    ReleaseCipherIfAny(Context);
    RtlSecureZeroMemory(Context->IvSeed, sizeof(Context->IvSeed));
    ReleaseBlockBuffer(Context);
    Context->DiskLength = 0;
    Context->FileAlignment = 0;
    Context->DriveLetter = L' ';
}
