// Device names, link names, link tails and the full names of disk links.
// PASSIVE_LEVEL; no locks.
//
//   control device        \Device\Marovel                 \DosDevices\Marovel
//   named disk            \Device\MarovelDisk_<Name>      drive: \DosDevices\<L>:
//   unnamed disk          \Device\MarovelDiskVolume<n>    volume: \DosDevices\MarovelDisk_<Name>
//                                                         or \DosDevices\MarovelDiskVolume<n>
//
// A disk's device name never depends on the kind of mount; its link name
// depends on DriveLetterMount first. A disk's link is made by the full name
// of the directory it goes into, \GLOBAL??\<tail> or, in a logon session's
// own DOS devices, \Sessions\0\DosDevices\<LUID>\<tail>, so that it is
// deleted where it was made whoever's thread deletes it. Every name that can
// arise is far shorter than the 256-character buffers (a name has at most 31
// characters), so the builders ignore the safe-string routines' status.
#include "driver/driver_routines.h"

#define DOS_DEVICES_PREFIX_CHARS 12  // "\DosDevices\"
#define DRIVE_LETTER_INDEX       12  // the A of "\DosDevices\A:"

// Writes the device name of the control device (NULL) or of the disk the
// parameters describe. Reads only Named, Name and DeviceNumber.
VOID BuildDeviceName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize)
{
    PAGED_CODE();

    if (Parameters == NULL) {
        (VOID) RtlStringCbCopyW(Buffer, BufferSize, L"\\Device\\Marovel");
    } else if (Parameters->Named) {
        (VOID) RtlStringCbPrintfW(Buffer, BufferSize, L"%s%s", L"\\Device\\MarovelDisk_", Parameters->Name);
    } else {
        (VOID)
            RtlStringCbPrintfW(Buffer, BufferSize, L"%s%d", L"\\Device\\MarovelDiskVolume", Parameters->DeviceNumber);
    }
}

// Writes the symbolic link name of the control device (NULL) or of the
// disk. Reads only DriveLetterMount, DriveLetter, Named, Name, DeviceNumber.
VOID BuildLinkName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize)
{
    PAGED_CODE();

    if (Parameters == NULL) {
        (VOID) RtlStringCbCopyW(Buffer, BufferSize, L"\\DosDevices\\Marovel");
    } else if (Parameters->DriveLetterMount) {
        NTSTATUS status = RtlStringCbCopyW(Buffer, BufferSize, L"\\DosDevices\\A:");
        if (NT_SUCCESS(status)) {
            Buffer[DRIVE_LETTER_INDEX] = RtlUpcaseUnicodeChar(Parameters->DriveLetter);
        }
    } else if (Parameters->Named) {
        (VOID) RtlStringCbPrintfW(Buffer, BufferSize, L"%s%s", L"\\DosDevices\\MarovelDisk_", Parameters->Name);
    } else {
        (VOID) RtlStringCbPrintfW(Buffer, BufferSize, L"%s%d", L"\\DosDevices\\MarovelDiskVolume",
                                  Parameters->DeviceNumber);
    }
}

// The link tail: the link name without its "\DosDevices\" prefix. The
// mount point name is "\??\" + tail + "\".
PCWSTR LinkTail(PCWSTR LinkName)
{
    for (ULONG i = 0; i < DOS_DEVICES_PREFIX_CHARS; i++) {
        if (LinkName[i] == L'\0') {
            return LinkName + i;
        }
    }
    return LinkName + DOS_DEVICES_PREFIX_CHARS;
}

// Writes Value as eight lower-case hex digits and a NUL.
static VOID FormatHex32(ULONG Value, PWCHAR Digits)
{
    static const WCHAR hex[] = L"0123456789abcdef";
    for (int i = 7; i >= 0; i--) {
        Digits[i] = hex[Value & 0xF];
        Value >>= 4;
    }
    Digits[8] = L'\0';
}

// Writes the full name of a disk's link: the link tail in \GLOBAL?? when
// LogonId is NULL, else in the DOS devices of that logon session, a
// directory named by the LUID's high and low parts in hex, as the platform
// names it ("00000000-0003e7c4").
VOID BuildLinkPath(const LUID* LogonId, PCWSTR LinkTail, PWCHAR Buffer, SIZE_T BufferSize)
{
    PAGED_CODE();

    if (LogonId == NULL) {
        (VOID) RtlStringCbPrintfW(Buffer, BufferSize, L"%s%s", L"\\GLOBAL??\\", LinkTail);
        return;
    }
    WCHAR high[9];
    WCHAR low[9];
    FormatHex32((ULONG)LogonId->HighPart, high);
    FormatHex32(LogonId->LowPart, low);
    (VOID) RtlStringCbPrintfW(Buffer, BufferSize, L"%s%s-%s\\%s", L"\\Sessions\\0\\DosDevices\\", high, low, LinkTail);
}
