// The records every part of the driver shares: the context of each device,
// the parameters of one mount while it is performed, and the one pending
// request of a device's work item.
//
// A device context is the framework context of the control device and of
// each disk device. A disk context goes through these states:
//   initialising  zero-filled, work item made, image bound, Active TRUE; the
//                 queue and link are created only after this;
//   mounted       on the mounted-disk list; requests are performed;
//   unmounting    off the list while its volume is dismounted; back on the
//                 list, still bound and Active, when that fails;
//   gone          Active FALSE and unbound under Lock, then the queue, the
//                 work item and the device are deleted.
#pragma once

#include "kmdf.h"
#include "pool.h"
#include "rtl_string.h"
#include "zw.h"
#include "se.h"
#include "cng.h"
#include "control/marovel_public.h"

#define MAROVEL_NAME_BUFFER_CHARS 256

// Pool tags: 32-bit values whose bytes in memory order spell the tag.
#define MAROVEL_TAG_BOUNCE 0x454C4946  // 'FILE': the dispatcher's bounce buffers
#define MAROVEL_TAG_SPAN   0x4C535346  // 'FSSL': read spans, dismount sleep timers
#define MAROVEL_TAG_CIPHER 0x50595243  // 'CRYP': the key object
#define MAROVEL_TAG_BLOCK  0x4B4C4246  // 'FBLK': a disk's block buffer

// The unit of the image format and of every transfer to the image.
#define MAROVEL_BLOCK_BYTES 4096

// The identity of a client, captured while its request was still in its
// caller's context, so that system threads can act with that client's rights.
typedef struct _MAROVEL_CLIENT {
    BOOLEAN Captured;
    SECURITY_CLIENT_CONTEXT Security;
} MAROVEL_CLIENT, *PMAROVEL_CLIENT;

typedef struct _MAROVEL_DEVICE_EXTENSION {
    BOOLEAN IsDisk;                       // TRUE for a disk; never changes
    WDFDEVICE Device;                     // the owning device; never changes
    BOOLEAN Active;                       // accepts work; on a mounted disk changed only under Lock
    WDFWORKITEM WorkItem;                 // performs every request of the device; NULL once deleted
    LIST_ENTRY DiskLink;                  // control: the mounted-disk list head; disk: its entry
    BOOLEAN DiskLinkValid;                // control: head initialised; disk: appended to the list
    HANDLE ImageHandle;                   // the open image file; NULL while unbound (guarded by Lock)
    BOOLEAN Encrypted;                    // the cipher fields below are held (guarded by Lock)
    BOOLEAN SecretTransfers;              // an encrypted mount: its transfers' plain text is wiped
                                          // from pool; set by the bind, never cleared, read without Lock
    BCRYPT_ALG_HANDLE Algorithm;          // AES provider in CBC mode
    BCRYPT_KEY_HANDLE Key;                // the disk's AES-128 key
    PVOID KeyObject;                      // the memory Key lives in (non-paged, 'CRYP')
    ULONG KeyObjectLength;                // its size, so that it can be wiped before it is freed
    UCHAR IvSeed[MAROVEL_IV_SEED_BYTES];  // seed of every block's IV; wiped on unbind
    // One block, non-paged and page-aligned (the image is open for non-cached
    // I/O), in which the read and write paths stage every block they decrypt,
    // encrypt or copy, so that neither holds a block on the kernel stack.
    // Guarded by Lock; from the bind to the unbind, which wipes it.
    PUCHAR BlockBuffer;
    LONGLONG DiskLength;                          // bytes on the virtual disk; 0 once unbound
    LONGLONG DataOffset;                          // file offset of disk byte 0, a multiple of 4096
    LONG DeviceNumber;                            // the number in an unnamed disk's names
    ULONG FileAlignment;                          // the image file system's alignment mask, for information
    ULONG MountFlags;                             // bit 0: read-only
    BOOLEAN DriveLetterMount;                     // the link is a drive-letter link
    WCHAR DriveLetter;                            // upper case; NUL for a volume; ' ' once unbound
    WCHAR MountPoint[MAROVEL_NAME_BUFFER_CHARS];  // "\??\" + link tail + "\"
    // The disk's link by the full name the factory made it with:
    // \GLOBAL??\<tail>, or \Sessions\0\DosDevices\<logon LUID>\<tail> for an
    // ordinary user's drive letter. The dismount deletes it by this name;
    // only the control device's work item touches it.
    WCHAR LinkPath[MAROVEL_NAME_BUFFER_CHARS];
    BOOLEAN LinkIsPrivate;           // LinkPath is in the owner's own DOS devices
    WDFWAITLOCK Lock;                // serialises the disk's I/O and queries with teardown
    BOOLEAN Named;                   // named by Name rather than DeviceNumber
    WCHAR Name[MAROVEL_NAME_CHARS];  // at most 31 characters and a NUL
    // Disk: the client that mounted it, for the unmount's ownership test and
    // for the drive-letter link that lives in that client's DOS devices.
    // Control device: the client whose control request is being performed,
    // set by the dispatcher around the handler (the work item's own thread
    // acts as the system). Both are released by their owner.
    MAROVEL_CLIENT Owner;
    PMAROVEL_CLIENT Requester;
} MAROVEL_DEVICE_EXTENSION, *PMAROVEL_DEVICE_EXTENSION;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MAROVEL_DEVICE_EXTENSION, GetDeviceContext)

typedef struct _MAROVEL_MOUNT_PARAMETERS {
    BOOLEAN DriveLetterMount;                   // TRUE for IOCTL_MAROVEL_MOUNT_DRIVE
    LONG DeviceNumber;                          // an unnamed mount's number; otherwise 0
    WCHAR DriveLetter;                          // the request's letter as given; NUL for a volume
    ULONG MountFlags;                           // bit 0: read-only (always set for a volume)
    PCWSTR ImagePath;                           // points into the request's input buffer
    ULONGLONG DataOffset;                       // a multiple of 4096
    ULONGLONG Length;                           // 0: to the end of the file
    WCHAR LinkName[MAROVEL_NAME_BUFFER_CHARS];  // filled by the factory
    MAROVEL_ENCRYPTION_SETTINGS Encryption;     // wiped once the mount is done
    BOOLEAN Named;
    WCHAR Name[MAROVEL_NAME_CHARS];
    // The client asking for the mount: the image is opened with its rights,
    // and it owns the disk. NULL only for the driver's own use of the record.
    PMAROVEL_CLIENT Requester;
} MAROVEL_MOUNT_PARAMETERS, *PMAROVEL_MOUNT_PARAMETERS;

typedef enum _MAROVEL_WORK_KIND {
    WorkKindCreate = 0,
    WorkKindReserved = 1,
    WorkKindRead = 2,
    WorkKindWrite = 3,
    WorkKindDeviceControl = 4
} MAROVEL_WORK_KIND;

// The one request a device's work item is performing.
typedef struct _MAROVEL_WORK_ITEM {
    MAROVEL_WORK_KIND Kind;
    WDFREQUEST Request;
    PMAROVEL_DEVICE_EXTENSION DeviceContext;  // set when the work item is created
    SIZE_T Length;                            // read, write
    LONGLONG DeviceOffset;                    // read, write
    ULONG IoControlCode;                      // device control
} MAROVEL_WORK_ITEM, *PMAROVEL_WORK_ITEM;

C_ASSERT(sizeof(MAROVEL_WORK_KIND) == 4);

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MAROVEL_WORK_ITEM, GetWorkItemContext)

// The context of every request of the control device: the sender's identity,
// captured in the sender's thread before the request is queued.
typedef struct _MAROVEL_REQUEST_CONTEXT {
    MAROVEL_CLIENT Client;
} MAROVEL_REQUEST_CONTEXT, *PMAROVEL_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MAROVEL_REQUEST_CONTEXT, GetRequestContext)
