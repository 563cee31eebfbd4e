// Marovel's public interface: the control device's name, its private control
// codes and the wire records of their inputs. Shared by the driver and every
// client, as a driver ships its IOCTL header with its application. Records
// are little-endian with fixed-width fields; every size and offset is
// asserted below, so a change that moves a field does not compile.
//
// The header stands alone: a user-mode program (C or C++) includes it with
// nothing else, and the driver, whose build has no C library, includes it
// too. So it names its types from the compiler's own definitions (GCC's
// and Clang's predefined type macros, or the sized integers of the
// platform's own compiler, which predefines none) and composes its control
// codes itself; the driver asserts that they equal what the platform's
// CTL_CODE gives.
#pragma once

#if defined(__UINT8_TYPE__) && defined(__UINT16_TYPE__) && defined(__UINT32_TYPE__) && defined(__UINT64_TYPE__)
typedef __UINT8_TYPE__ MAROVEL_UINT8;
typedef __UINT16_TYPE__ MAROVEL_UINT16;
typedef __UINT32_TYPE__ MAROVEL_UINT32;
typedef __UINT64_TYPE__ MAROVEL_UINT64;
#elif defined(_MSC_VER)
typedef unsigned __int8 MAROVEL_UINT8;
typedef unsigned __int16 MAROVEL_UINT16;
typedef unsigned __int32 MAROVEL_UINT32;
typedef unsigned __int64 MAROVEL_UINT64;
#else
#error "marovel_public.h: this compiler names no fixed-width integer types the header knows"
#endif
// A UTF-16 code unit, the type the including program gives its wide text:
// wchar_t where that is 16 bits wide (Windows, the driver's -fshort-wchar
// build), char16_t in other C++ programs, a 16-bit integer in C (which is
// what the platform's C headers make wchar_t).
#if defined(_WIN32) || (defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ == 2)
#if defined(__cplusplus)
typedef wchar_t MAROVEL_WCHAR;
#elif defined(__WCHAR_TYPE__)
typedef __WCHAR_TYPE__ MAROVEL_WCHAR;
#else
typedef MAROVEL_UINT16 MAROVEL_WCHAR;
#endif
#elif defined(__cplusplus)
typedef char16_t MAROVEL_WCHAR;
#else
typedef MAROVEL_UINT16 MAROVEL_WCHAR;
#endif

#if defined(__cplusplus)
#define MAROVEL_ASSERT(e) static_assert(e, #e)
#else
#define MAROVEL_ASSERT(e) _Static_assert(e, #e)
#endif
#if defined(__GNUC__) || defined(__clang__)
#define MAROVEL_OFFSET(type, field) __builtin_offsetof(type, field)
#else
// The platform's compiler has offsetof in its own stddef.h, which kernel
// builds have too.
#include <stddef.h>
#define MAROVEL_OFFSET(type, field) offsetof(type, field)
#endif

MAROVEL_ASSERT(sizeof(MAROVEL_UINT8) == 1 && sizeof(MAROVEL_UINT16) == 2);
MAROVEL_ASSERT(sizeof(MAROVEL_UINT32) == 4 && sizeof(MAROVEL_UINT64) == 8);
MAROVEL_ASSERT(sizeof(MAROVEL_WCHAR) == 2);

// The interface version that IOCTL_MAROVEL_GET_VERSION answers.
#define MAROVEL_INTERFACE_VERSION 0x0103

// A control code as the platform's CTL_CODE composes it.
#define MAROVEL_CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
#define MAROVEL_DEVICE_TYPE       0x00000022  // FILE_DEVICE_UNKNOWN
#define MAROVEL_METHOD_BUFFERED   0
#define MAROVEL_READ_ACCESS       0x0001  // FILE_READ_ACCESS
#define MAROVEL_READ_WRITE_ACCESS 0x0003  // FILE_READ_ACCESS | FILE_WRITE_ACCESS

// Input and output share one system buffer (METHOD_BUFFERED): the output
// overwrites the input.
#define IOCTL_MAROVEL_GET_VERSION \
    MAROVEL_CTL_CODE(MAROVEL_DEVICE_TYPE, 0x810, MAROVEL_METHOD_BUFFERED, MAROVEL_READ_ACCESS)
#define IOCTL_MAROVEL_MOUNT_DRIVE \
    MAROVEL_CTL_CODE(MAROVEL_DEVICE_TYPE, 0x800, MAROVEL_METHOD_BUFFERED, MAROVEL_READ_WRITE_ACCESS)
#define IOCTL_MAROVEL_UNMOUNT_DRIVE \
    MAROVEL_CTL_CODE(MAROVEL_DEVICE_TYPE, 0x801, MAROVEL_METHOD_BUFFERED, MAROVEL_READ_WRITE_ACCESS)
#define IOCTL_MAROVEL_MOUNT_VOLUME \
    MAROVEL_CTL_CODE(MAROVEL_DEVICE_TYPE, 0x802, MAROVEL_METHOD_BUFFERED, MAROVEL_READ_WRITE_ACCESS)
#define IOCTL_MAROVEL_UNMOUNT_VOLUME \
    MAROVEL_CTL_CODE(MAROVEL_DEVICE_TYPE, 0x803, MAROVEL_METHOD_BUFFERED, MAROVEL_READ_WRITE_ACCESS)

MAROVEL_ASSERT(IOCTL_MAROVEL_GET_VERSION == 0x00226040);
MAROVEL_ASSERT(IOCTL_MAROVEL_MOUNT_DRIVE == 0x0022E000);
MAROVEL_ASSERT(IOCTL_MAROVEL_UNMOUNT_DRIVE == 0x0022E004);
MAROVEL_ASSERT(IOCTL_MAROVEL_MOUNT_VOLUME == 0x0022E008);
MAROVEL_ASSERT(IOCTL_MAROVEL_UNMOUNT_VOLUME == 0x0022E00C);

// The requests whose input carries an AES key and IV seed: whoever relays or
// logs them wipes that input once it is sent.
#define MAROVEL_IOCTL_CARRIES_KEY(code) ((code) == IOCTL_MAROVEL_MOUNT_DRIVE || (code) == IOCTL_MAROVEL_MOUNT_VOLUME)
// The requests that mount or unmount a disk.
#define MAROVEL_IOCTL_MOUNTS_OR_UNMOUNTS(code) \
    (MAROVEL_IOCTL_CARRIES_KEY(code) || (code) == IOCTL_MAROVEL_UNMOUNT_DRIVE || (code) == IOCTL_MAROVEL_UNMOUNT_VOLUME)

// MountFlags bit 0: the disk is mounted read-only.
#define MAROVEL_MOUNT_READ_ONLY 0x00000001

#define MAROVEL_PATH_CHARS    256
#define MAROVEL_NAME_CHARS    32
#define MAROVEL_AES_KEY_BYTES 16
#define MAROVEL_IV_SEED_BYTES 16

#pragma pack(push, 4)

// How the image is encrypted: AES-128-CBC per 4096-byte block when
// Encrypted is non-zero.
typedef struct _MAROVEL_ENCRYPTION_SETTINGS {
    MAROVEL_UINT32 Encrypted;
    MAROVEL_UINT32 Reserved;
    MAROVEL_UINT8 AesKey[MAROVEL_AES_KEY_BYTES];
    MAROVEL_UINT8 IvSeed[MAROVEL_IV_SEED_BYTES];
} MAROVEL_ENCRYPTION_SETTINGS, *PMAROVEL_ENCRYPTION_SETTINGS;

// Input of IOCTL_MAROVEL_MOUNT_DRIVE. Size is at least
// MAROVEL_DRIVE_MOUNT_BASE_SIZE; MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE or more
// announces the extended form, which carries Name.
typedef struct _MAROVEL_DRIVE_MOUNT_REQUEST {
    MAROVEL_UINT32 Size;
    MAROVEL_WCHAR DriveLetter;
    MAROVEL_UINT16 Reserved1;
    MAROVEL_UINT32 MountFlags;
    MAROVEL_UINT32 Reserved2;
    MAROVEL_WCHAR ImagePath[MAROVEL_PATH_CHARS];
    MAROVEL_UINT64 DataOffset;
    MAROVEL_UINT64 Length;
    MAROVEL_ENCRYPTION_SETTINGS Encryption;
    MAROVEL_WCHAR Name[MAROVEL_NAME_CHARS];
} MAROVEL_DRIVE_MOUNT_REQUEST, *PMAROVEL_DRIVE_MOUNT_REQUEST;

// Input of IOCTL_MAROVEL_MOUNT_VOLUME; a volume mount is always read-only.
typedef struct _MAROVEL_VOLUME_MOUNT_REQUEST {
    MAROVEL_UINT32 Size;
    MAROVEL_WCHAR ImagePath[MAROVEL_PATH_CHARS];
    MAROVEL_UINT32 Reserved;
    MAROVEL_UINT64 DataOffset;
    MAROVEL_UINT64 Length;
    MAROVEL_ENCRYPTION_SETTINGS Encryption;
    MAROVEL_WCHAR Name[MAROVEL_NAME_CHARS];
} MAROVEL_VOLUME_MOUNT_REQUEST, *PMAROVEL_VOLUME_MOUNT_REQUEST;

// Input of IOCTL_MAROVEL_UNMOUNT_DRIVE.
typedef struct _MAROVEL_DRIVE_UNMOUNT_REQUEST {
    MAROVEL_UINT32 Size;
    MAROVEL_WCHAR DriveLetter;
    MAROVEL_UINT16 Reserved;
} MAROVEL_DRIVE_UNMOUNT_REQUEST, *PMAROVEL_DRIVE_UNMOUNT_REQUEST;

// Input of IOCTL_MAROVEL_UNMOUNT_VOLUME.
typedef struct _MAROVEL_VOLUME_UNMOUNT_REQUEST {
    MAROVEL_UINT32 Size;
    MAROVEL_WCHAR MountPoint[MAROVEL_PATH_CHARS];
} MAROVEL_VOLUME_UNMOUNT_REQUEST, *PMAROVEL_VOLUME_UNMOUNT_REQUEST;

#pragma pack(pop)

#define MAROVEL_DRIVE_MOUNT_BASE_SIZE      584
#define MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE  648
#define MAROVEL_VOLUME_MOUNT_BASE_SIZE     576
#define MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE 640
#define MAROVEL_DRIVE_UNMOUNT_SIZE         8
#define MAROVEL_VOLUME_UNMOUNT_SIZE        516

MAROVEL_ASSERT(sizeof(MAROVEL_ENCRYPTION_SETTINGS) == 40);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_ENCRYPTION_SETTINGS, Encrypted) == 0);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_ENCRYPTION_SETTINGS, AesKey) == 8);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_ENCRYPTION_SETTINGS, IvSeed) == 24);

MAROVEL_ASSERT(sizeof(MAROVEL_DRIVE_MOUNT_REQUEST) == MAROVEL_DRIVE_MOUNT_EXTENDED_SIZE);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Size) == 0);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, DriveLetter) == 4);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, MountFlags) == 8);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, ImagePath) == 16);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, DataOffset) == 528);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Length) == 536);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Encryption) == 544);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, Name) == MAROVEL_DRIVE_MOUNT_BASE_SIZE);

MAROVEL_ASSERT(sizeof(MAROVEL_VOLUME_MOUNT_REQUEST) == MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Size) == 0);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, ImagePath) == 4);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, DataOffset) == 520);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Length) == 528);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Encryption) == 536);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, Name) == MAROVEL_VOLUME_MOUNT_BASE_SIZE);

MAROVEL_ASSERT(sizeof(MAROVEL_DRIVE_UNMOUNT_REQUEST) == MAROVEL_DRIVE_UNMOUNT_SIZE);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_DRIVE_UNMOUNT_REQUEST, DriveLetter) == 4);

MAROVEL_ASSERT(sizeof(MAROVEL_VOLUME_UNMOUNT_REQUEST) == MAROVEL_VOLUME_UNMOUNT_SIZE);
MAROVEL_ASSERT(MAROVEL_OFFSET(MAROVEL_VOLUME_UNMOUNT_REQUEST, MountPoint) == 4);
