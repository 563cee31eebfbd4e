// Control requests: version, mount on a drive letter, mount as a volume,
// unmount by drive letter or by mount point name. PASSIVE_LEVEL, in the
// control device's work item, without any lock: the control device's
// sequential queue and single work item perform one control request at a
// time, which is what makes the plain increment of the volume counter and
// the unlocked mounted-disk list safe.
//
// Every code is METHOD_BUFFERED, so input and output share one system
// buffer: a handler is finished with every input field, the image path
// included, before it writes the output.
#include "driver/driver_routines.h"

// The public header composes its codes without the platform's headers, so
// that a client can include it alone; here both are in view.
C_ASSERT(IOCTL_MAROVEL_GET_VERSION == CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_READ_ACCESS));
C_ASSERT(IOCTL_MAROVEL_MOUNT_DRIVE ==
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
C_ASSERT(IOCTL_MAROVEL_UNMOUNT_DRIVE ==
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
C_ASSERT(IOCTL_MAROVEL_MOUNT_VOLUME ==
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
C_ASSERT(IOCTL_MAROVEL_UNMOUNT_VOLUME ==
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
C_ASSERT(sizeof(MAROVEL_WCHAR) == sizeof(WCHAR) && sizeof(MAROVEL_UINT32) == sizeof(ULONG));

// The number every mount without a name takes, 0 at load and never given
// out again; touched only in the control device's work item.
static LONG VolumeCounter = 0;

// Starts the volume counter at 0. Called by DriverEntry before the control
// device exists: a fresh load of the image starts its data anew, but a
// driver loaded again into the same address space must not carry the old
// count over.
VOID ResetVolumeCounter(VOID)
{
    PAGED_CODE();
    VolumeCounter = 0;
}

// TRUE when a request carries a record of at least MinimumSize bytes, by
// both its input length and the Size the client put at its start.
static BOOLEAN RecordFits(const VOID* InputBuffer, ULONG InputLength, ULONG MinimumSize)
{
    return InputBuffer != NULL && InputLength >= MinimumSize && *(const ULONG*)InputBuffer >= MinimumSize;
}

// Key material must not outlive its use in any copy the driver makes or
// receives.
static VOID WipeEncryption(PMAROVEL_ENCRYPTION_SETTINGS Encryption)
{
    RtlSecureZeroMemory(Encryption, sizeof(*Encryption));
}

// Wipes whatever part of a mount request's encryption settings its input
// holds, for a request refused before its record was taken as a whole: the
// I/O manager frees the system buffer as it is, so a key left in it would
// stay in freed pool. EncryptionOffset is where the record keeps them.
static VOID WipeRequestEncryption(PVOID InputBuffer, ULONG InputLength, ULONG EncryptionOffset)
{
    if (InputBuffer == NULL || InputLength <= EncryptionOffset) {
        return;
    }
    ULONG held = InputLength - EncryptionOffset;
    if (held > sizeof(MAROVEL_ENCRYPTION_SETTINGS)) {
        held = sizeof(MAROVEL_ENCRYPTION_SETTINGS);
    }
    RtlSecureZeroMemory((PUCHAR)InputBuffer + EncryptionOffset, held);
}

// Wipes the key material a mount request carries, for a request refused
// before its handler sees it (the sender's identity could not be captured,
// the request could not be queued). Other codes carry none.
VOID WipeControlRequestKey(ULONG IoControlCode, PVOID InputBuffer, ULONG InputLength)
{
    switch (IoControlCode) {
    case IOCTL_MAROVEL_MOUNT_DRIVE:
        WipeRequestEncryption(InputBuffer, InputLength, FIELD_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Encryption));
        break;
    case IOCTL_MAROVEL_MOUNT_VOLUME:
        WipeRequestEncryption(InputBuffer, InputLength, FIELD_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Encryption));
        break;
    default: break;
    }
}

// A disk name becomes a component of the device's and the link's object
// names; a path separator in it would move them into another directory.
static BOOLEAN NameIsSafe(const WCHAR* Name)
{
    for (ULONG i = 0; i < MAROVEL_NAME_CHARS - 1 && Name[i] != L'\0'; i++) {
        if (Name[i] == L'\\' || Name[i] == L'/') {
            return FALSE;
        }
    }
    return TRUE;
}

static BOOLEAN IsDriveLetter(WCHAR Letter)
{
    return (Letter >= L'a' && Letter <= L'z') || (Letter >= L'A' && Letter <= L'Z');
}

// Allocates the init of a new disk device, protected by a descriptor that
// grants the mounting client what the base descriptor grants everyone.
// *Sddl holds the descriptor text until the device is created.
static NTSTATUS AllocateDiskInit(PMAROVEL_DEVICE_EXTENSION Control, PWDFDEVICE_INIT* Init, PUNICODE_STRING Sddl)
{
    PAGED_CODE();

    *Init = NULL;
    Sddl->Buffer = NULL;
    NTSTATUS status = BuildDiskSecurityDescriptor(Control->Requester, Sddl);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Init = WdfControlDeviceInitAllocate(WdfDeviceGetDriver(Control->Device), Sddl);
    if (*Init == NULL) {
        FreeDiskSecurityDescriptor(Sddl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Fills the naming fields shared by both mount kinds: the name, or the next
// device number.
static VOID NameMount(PMAROVEL_MOUNT_PARAMETERS Parameters, const WCHAR* Name)
{
    if (Name != NULL) {
        Parameters->Named = TRUE;
        // A longer name is cut to 31 characters; that is the rule, not a failure.
        (VOID) RtlStringCchCopyW(Parameters->Name, MAROVEL_NAME_CHARS, Name);
    } else {
        Parameters->DeviceNumber = VolumeCounter;
        VolumeCounter++;
    }
}

// Performs a drive mount whose input has passed the handler's tests. Takes
// the init over in every case.
static NTSTATUS MountDrive(PWDFDEVICE_INIT Init, PMAROVEL_DRIVE_MOUNT_REQUEST Request, WDFDEVICE* Device,
                           const WCHAR* Name, PMAROVEL_CLIENT Requester)
{
    PAGED_CODE();

    if (!IsDriveLetter(Request->DriveLetter)) {
        WdfDeviceInitFree(Init);
        return STATUS_INVALID_PARAMETER;
    }

    MAROVEL_MOUNT_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.DriveLetterMount = TRUE;
    // Upper-cased by the factory and the binding.
    parameters.DriveLetter = Request->DriveLetter;
    NameMount(&parameters, Name);
    parameters.MountFlags = Request->MountFlags;
    parameters.ImagePath = Request->ImagePath;
    parameters.DataOffset = Request->DataOffset;
    parameters.Length = Request->Length;
    RtlCopyMemory(&parameters.Encryption, &Request->Encryption, sizeof(parameters.Encryption));
    parameters.Requester = Requester;

    NTSTATUS status = CreateDevice(&parameters, Init, Device);
    WipeEncryption(&parameters.Encryption);
    return status;
}

// Performs a volume mount and writes its mount point name into the output.
// Takes the init over in every case. When the name cannot be returned the
// new disk is unmounted again; *Orphaned is set when that fails as well, so
// that the caller can list the disk instead of losing it.
static NTSTATUS MountVolume(PWDFDEVICE_INIT Init, PMAROVEL_VOLUME_MOUNT_REQUEST Request, WDFDEVICE* Device,
                            PVOID OutputBuffer, ULONG OutputLength, const WCHAR* Name, PMAROVEL_CLIENT Requester,
                            BOOLEAN* Orphaned)
{
    PAGED_CODE();

    *Orphaned = FALSE;

    MAROVEL_MOUNT_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    // A volume mount is always read-only, whatever the request holds.
    parameters.MountFlags = MAROVEL_MOUNT_READ_ONLY;
    parameters.ImagePath = Request->ImagePath;
    NameMount(&parameters, Name);
    parameters.DataOffset = Request->DataOffset;
    parameters.Length = Request->Length;
    RtlCopyMemory(&parameters.Encryption, &Request->Encryption, sizeof(parameters.Encryption));
    parameters.Requester = Requester;

    NTSTATUS status = CreateDevice(&parameters, Init, Device);
    WipeEncryption(&parameters.Encryption);
    WipeEncryption(&Request->Encryption);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // The request's input is no longer needed: the output overwrites it.
    status = RtlStringCbPrintfW((PWCHAR)OutputBuffer, OutputLength, L"\\??\\%s\\", LinkTail(parameters.LinkName));
    if (!NT_SUCCESS(status)) {
        if (!NT_SUCCESS(UnmountDevice(*Device))) {
            *Orphaned = TRUE;
        }
        return status;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS HandleVersion(PVOID OutputBuffer, ULONG OutputLength, PULONG_PTR Information)
{
    if (OutputBuffer == NULL || OutputLength < sizeof(USHORT)) {
        return STATUS_INVALID_PARAMETER;
    }
    *(USHORT*)OutputBuffer = MAROVEL_INTERFACE_VERSION;
    *Information = sizeof(USHORT);
    return STATUS_SUCCESS;
}

// The tests both mount requests pass once their input is at least the base
// form: the extended form's length, the data offset's alignment (tested
// before anything else of the request) and the name. *Name is the request's
// name, or NULL for an unnamed mount.
static NTSTATUS CheckMountRequest(ULONG Size, ULONG InputLength, ULONG ExtendedSize, ULONGLONG DataOffset,
                                  const WCHAR* NameField, const WCHAR** Name)
{
    *Name = NULL;
    if (Size >= ExtendedSize) {
        if (InputLength < ExtendedSize) {
            return STATUS_INVALID_PARAMETER;
        }
        *Name = NameField;
    }
    if ((DataOffset & 0xFFF) != 0) {
        return STATUS_INVALID_OFFSET_ALIGNMENT;
    }
    if (*Name != NULL && !NameIsSafe(*Name)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// An ordinary user's drive letter is a link in that user's own DOS devices,
// where the platform lets it stand in front of a global name of the same
// letter in that user's view (C:, or any letter an administrator made): the
// classic way to mislead a privileged program that resolves the user's
// names. So an ordinary user's mount on a letter the global DOS devices hold
// is refused before anything is made, with STATUS_OBJECT_NAME_COLLISION; a
// failure to look is passed up, and nothing is made then either. The
// letters of administrators and the system are global already: their link
// collides when it is made. An invalid letter is left to MountDrive.
static NTSTATUS CheckGlobalLetterFree(const MAROVEL_CLIENT* Requester, WCHAR DriveLetter)
{
    PAGED_CODE();

    if (!IsDriveLetter(DriveLetter) || !ClientHasOwnDosDevices(Requester)) {
        return STATUS_SUCCESS;
    }
    WCHAR tail[3] = {RtlUpcaseUnicodeChar(DriveLetter), L':', L'\0'};
    WCHAR path[MAROVEL_NAME_BUFFER_CHARS];
    BuildLinkPath(NULL, tail, path, sizeof(path));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    HANDLE link;
    NTSTATUS status = ZwOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &attributes);
    if (NT_SUCCESS(status)) {
        (VOID) ZwClose(link);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // Another kind of object holds the name: the letter is taken all the same.
    if (status == STATUS_OBJECT_TYPE_MISMATCH) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_SUCCESS;
    }
    return status;
}

static NTSTATUS HandleMountDrive(PMAROVEL_DEVICE_EXTENSION Context, PVOID InputBuffer, ULONG InputLength)
{
    PAGED_CODE();

    PMAROVEL_DRIVE_MOUNT_REQUEST request = (PMAROVEL_DRIVE_MOUNT_REQUEST)InputBuffer;
    if (!RecordFits(request, InputLength, MAROVEL_DRIVE_MOUNT_BASE_SIZE)) {
        // A full-length input with a short Size still carries the key.
        WipeRequestEncryption(InputBuffer, InputLength, FIELD_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Encryption));
        return STATUS_INVALID_PARAMETER;
    }

    const WCHAR* name;
    NTSTATUS status = CheckMountRequest(request->Size, InputLength, MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE,
                                        request->DataOffset, request->Name, &name);
    if (!NT_SUCCESS(status)) {
        goto WipeRequest;
    }

    // A drive letter is held by at most one disk in the whole system,
    // whichever namespace its link is in, so that a lookup by letter is
    // unambiguous: a mount on a letter a listed disk holds creates nothing.
    if (PeekDiskByLetter(Context, request->DriveLetter) != NULL) {
        status = STATUS_OBJECT_NAME_COLLISION;
        goto WipeRequest;
    }
    status = CheckGlobalLetterFree(Context->Requester, request->DriveLetter);
    if (!NT_SUCCESS(status)) {
        goto WipeRequest;
    }

    {
        PWDFDEVICE_INIT init;
        UNICODE_STRING sddl;
        status = AllocateDiskInit(Context, &init, &sddl);
        if (!NT_SUCCESS(status)) {
            goto WipeRequest;
        }
        WDFDEVICE device = NULL;
        status = MountDrive(init, request, &device, name, Context->Requester);
        FreeDiskSecurityDescriptor(&sddl);
        if (NT_SUCCESS(status)) {
            AppendDisk(Context, GetDeviceContext(device));
        }
    }

WipeRequest:
    WipeEncryption(&request->Encryption);
    return status;
}

static NTSTATUS HandleMountVolume(PMAROVEL_DEVICE_EXTENSION Context, PVOID InputBuffer, ULONG InputLength,
                                  PVOID OutputBuffer, ULONG OutputLength, PULONG_PTR Information)
{
    PAGED_CODE();

    PMAROVEL_VOLUME_MOUNT_REQUEST request = (PMAROVEL_VOLUME_MOUNT_REQUEST)InputBuffer;
    if (OutputBuffer == NULL || !RecordFits(request, InputLength, MAROVEL_VOLUME_MOUNT_BASE_SIZE)) {
        // Nothing has been written to the output yet, so the input is intact.
        WipeRequestEncryption(InputBuffer, InputLength, FIELD_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Encryption));
        return STATUS_INVALID_PARAMETER;
    }

    const WCHAR* name;
    NTSTATUS status = CheckMountRequest(request->Size, InputLength, MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE,
                                        request->DataOffset, request->Name, &name);
    if (!NT_SUCCESS(status)) {
        goto WipeRequest;
    }

    {
        PWDFDEVICE_INIT init;
        UNICODE_STRING sddl;
        status = AllocateDiskInit(Context, &init, &sddl);
        if (!NT_SUCCESS(status)) {
            goto WipeRequest;
        }
        WDFDEVICE device = NULL;
        BOOLEAN orphaned = FALSE;
        status = MountVolume(init, request, &device, OutputBuffer, OutputLength, name, Context->Requester, &orphaned);
        FreeDiskSecurityDescriptor(&sddl);
        if (orphaned) {
            // Its undoing failed: list it so that a later unmount can remove it.
            AppendDisk(Context, GetDeviceContext(device));
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        AppendDisk(Context, GetDeviceContext(device));
        *Information = (CountChars((const WCHAR*)OutputBuffer, OutputLength / sizeof(WCHAR)) + 1) * sizeof(WCHAR);
        // The output has been written over the input: the key was wiped before.
        return STATUS_SUCCESS;
    }

WipeRequest:
    WipeEncryption(&request->Encryption);
    return status;
}

// Only the disk's owner, an administrator or the system may unmount it.
// Decided on the disk a lookup would take, before it takes it, so that a
// refused unmount leaves the disk listed in its place. A disk whose link is
// in its owner's own DOS devices has no name for other ordinary users: they
// get the answer for a letter or name that no disk has.
static NTSTATUS CheckUnmount(PMAROVEL_DEVICE_EXTENSION Context, PMAROVEL_DEVICE_EXTENSION Listed, NTSTATUS Missing)
{
    PAGED_CODE();

    if (Listed == NULL) {
        return Missing;
    }
    if (ClientMayManage(Context->Requester, &Listed->Owner)) {
        return STATUS_SUCCESS;
    }
    return Listed->LinkIsPrivate ? Missing : STATUS_ACCESS_DENIED;
}

// Unmounts the disk the lookup took off the list; on failure it goes back at
// the end of the list, still mounted.
static NTSTATUS UnmountTakenDisk(PMAROVEL_DEVICE_EXTENSION Context, PMAROVEL_DEVICE_EXTENSION Disk)
{
    PAGED_CODE();

    NTSTATUS status = UnmountDevice(Disk->Device);
    if (!NT_SUCCESS(status)) {
        ReappendDisk(Context, Disk);
    }
    return status;
}

static NTSTATUS HandleUnmountDrive(PMAROVEL_DEVICE_EXTENSION Context, PVOID InputBuffer, ULONG InputLength)
{
    PAGED_CODE();

    PMAROVEL_DRIVE_UNMOUNT_REQUEST request = (PMAROVEL_DRIVE_UNMOUNT_REQUEST)InputBuffer;
    if (!RecordFits(request, InputLength, MAROVEL_DRIVE_UNMOUNT_SIZE)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckUnmount(Context, PeekDiskByDriveLetter(Context, request), STATUS_INVALID_PARAMETER);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PMAROVEL_DEVICE_EXTENSION disk;
    if (!FindDiskByDriveLetter(Context, request, &disk)) {
        return STATUS_INVALID_PARAMETER;
    }
    return UnmountTakenDisk(Context, disk);
}

static NTSTATUS HandleUnmountVolume(PMAROVEL_DEVICE_EXTENSION Context, PVOID InputBuffer, ULONG InputLength)
{
    PAGED_CODE();

    PMAROVEL_VOLUME_UNMOUNT_REQUEST request = (PMAROVEL_VOLUME_UNMOUNT_REQUEST)InputBuffer;
    if (!RecordFits(request, InputLength, MAROVEL_VOLUME_UNMOUNT_SIZE)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = CheckUnmount(Context, PeekDiskByMountPoint(Context, request), STATUS_NO_SUCH_DEVICE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PMAROVEL_DEVICE_EXTENSION disk;
    if (!FindDiskByMountPoint(Context, request, &disk)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return UnmountTakenDisk(Context, disk);
}

// Decodes and performs one control request of the control device. The
// count is written on every path when Information is given: 0 unless a
// request reports output.
NTSTATUS HandleControlRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode, PVOID InputBuffer,
                              ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength, PULONG_PTR Information)
{
    PAGED_CODE();

    ULONG_PTR count = 0;
    NTSTATUS status;

    switch (IoControlCode) {
    case IOCTL_MAROVEL_GET_VERSION: status = HandleVersion(OutputBuffer, OutputLength, &count); break;
    case IOCTL_MAROVEL_MOUNT_DRIVE: status = HandleMountDrive(Context, InputBuffer, InputLength); break;
    case IOCTL_MAROVEL_MOUNT_VOLUME:
        status = HandleMountVolume(Context, InputBuffer, InputLength, OutputBuffer, OutputLength, &count);
        break;
    case IOCTL_MAROVEL_UNMOUNT_DRIVE: status = HandleUnmountDrive(Context, InputBuffer, InputLength); break;
    case IOCTL_MAROVEL_UNMOUNT_VOLUME: status = HandleUnmountVolume(Context, InputBuffer, InputLength); break;
    default: status = STATUS_NOT_SUPPORTED; break;
    }

    if (Information != NULL) {
        *Information = count;
    }
    return status;
}
