// The mounted-disk list: the control device's DiskLink is its head, each
// listed disk's DiskLink its entry. It owns nothing and has no lock: every
// operation runs in the control device's work item, which performs one
// control request at a time, or while the control device is being created,
// before any control request can arrive. PASSIVE_LEVEL.
//
// The platform's list routines test the neighbouring links before every
// change and stop the system with FAST_FAIL_CORRUPT_LIST_ENTRY, before any
// link is changed, when the list has been corrupted.
#include "driver/driver_routines.h"

typedef BOOLEAN MATCH_DISK(PMAROVEL_DEVICE_EXTENSION Disk, const VOID* Key);

// The first listed disk, in list order, that Match accepts; NULL if none.
static PMAROVEL_DEVICE_EXTENSION PeekDisk(PMAROVEL_DEVICE_EXTENSION Control, MATCH_DISK* Match, const VOID* Key)
{
    PAGED_CODE();

    for (PLIST_ENTRY entry = Control->DiskLink.Flink; entry != &Control->DiskLink; entry = entry->Flink) {
        PMAROVEL_DEVICE_EXTENSION disk = CONTAINING_RECORD(entry, MAROVEL_DEVICE_EXTENSION, DiskLink);
        if (disk->IsDisk && Match(disk, Key)) {
            return disk;
        }
    }
    return NULL;
}

// Finds and unlinks in one step: from a TRUE return on, the caller alone
// holds the disk and decides whether it comes back or goes.
static BOOLEAN TakeDisk(PMAROVEL_DEVICE_EXTENSION Control, MATCH_DISK* Match, const VOID* Key,
                        PMAROVEL_DEVICE_EXTENSION* Disk)
{
    PAGED_CODE();

    *Disk = NULL;
    PMAROVEL_DEVICE_EXTENSION disk = PeekDisk(Control, Match, Key);
    if (disk == NULL) {
        return FALSE;
    }
    disk->DiskLinkValid = FALSE;
    (VOID) RemoveEntryList(&disk->DiskLink);
    *Disk = disk;
    return TRUE;
}

// Only disks mounted on a drive letter match a letter: a volume's
// DriveLetter is NUL, and an unmount request naming NUL must not take it.
static BOOLEAN MatchDriveLetter(PMAROVEL_DEVICE_EXTENSION Disk, const VOID* Key)
{
    return Disk->DriveLetterMount && Disk->DriveLetter == *(const WCHAR*)Key;
}

static BOOLEAN MatchMountPoint(PMAROVEL_DEVICE_EXTENSION Disk, const VOID* Key)
{
    UNICODE_STRING mountPoint;
    RtlInitUnicodeString(&mountPoint, Disk->MountPoint);
    return RtlCompareUnicodeString((PCUNICODE_STRING)Key, &mountPoint, TRUE) == 0;
}

VOID AppendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk)
{
    PAGED_CODE();

    InsertTailList(&Control->DiskLink, &Disk->DiskLink);
    Disk->DiskLinkValid = TRUE;
}

// Links a disk a lookup took off the list at the end again.
VOID ReappendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk)
{
    PAGED_CODE();

    InsertTailList(&Control->DiskLink, &Disk->DiskLink);
}

// The listed disk on the drive letter, which is compared upper-cased.
PMAROVEL_DEVICE_EXTENSION PeekDiskByLetter(PMAROVEL_DEVICE_EXTENSION Control, WCHAR DriveLetter)
{
    PAGED_CODE();

    WCHAR key = RtlUpcaseUnicodeChar(DriveLetter);
    return PeekDisk(Control, MatchDriveLetter, &key);
}

PMAROVEL_DEVICE_EXTENSION PeekDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control,
                                                const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request)
{
    PAGED_CODE();

    return PeekDiskByLetter(Control, Request->DriveLetter);
}

BOOLEAN FindDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control, const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request,
                              PMAROVEL_DEVICE_EXTENSION* Disk)
{
    PAGED_CODE();

    WCHAR key = RtlUpcaseUnicodeChar(Request->DriveLetter);
    return TakeDisk(Control, MatchDriveLetter, &key, Disk);
}

// The listed disk whose mount point name equals the request's, without
// regard to case.
PMAROVEL_DEVICE_EXTENSION PeekDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control,
                                               const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request)
{
    PAGED_CODE();

    UNICODE_STRING key;
    InitFieldString(&key, Request->MountPoint, MAROVEL_PATH_CHARS);
    return PeekDisk(Control, MatchMountPoint, &key);
}

BOOLEAN FindDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control, const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request,
                             PMAROVEL_DEVICE_EXTENSION* Disk)
{
    PAGED_CODE();

    UNICODE_STRING key;
    InitFieldString(&key, Request->MountPoint, MAROVEL_PATH_CHARS);
    return TakeDisk(Control, MatchMountPoint, &key, Disk);
}

// Takes the newest disk off the list; NULL when the list is empty.
PMAROVEL_DEVICE_EXTENSION TakeLastDisk(PMAROVEL_DEVICE_EXTENSION Control)
{
    PAGED_CODE();

    if (IsListEmpty(&Control->DiskLink)) {
        return NULL;
    }
    PLIST_ENTRY entry = RemoveTailList(&Control->DiskLink);
    return CONTAINING_RECORD(entry, MAROVEL_DEVICE_EXTENSION, DiskLink);
}
