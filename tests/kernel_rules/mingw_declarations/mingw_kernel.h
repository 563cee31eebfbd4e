// The kernel's interface as Debian's MinGW-w64 DDK headers declare it, for the
// second Windows-target compile of the driver. Every platform/ header the
// driver includes for kernel declarations is replaced by a header in this
// folder that includes this one; only the framework's and CNG's declarations
// (kmdf.h, cng.h), which MinGW-w64 does not have, still come from platform/.
// Below the includes: the few declarations these headers lack, each written
// the way the kernel's own headers have it.
#pragma once

// clang declares these two as builtins; MinGW-w64's wdm.h defines them again
// as static inlines. Mark the intrinsic header's copies as present so that
// only wdm.h's remain.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntifs.h>
#include <ntstrsafe.h>
#include <ntdddisk.h>
#include <ntddcdrm.h>
#include <ntddstor.h>
#include <wdmsec.h>

// The role type of an APC routine, which MinGW-w64 declares only as the
// pointer type PIO_APC_ROUTINE (which the check compares with this one).
typedef VOID NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

// Lacking in MinGW-w64's ntstatus.h (added to the kernel's with Windows 8).
#if !defined(STATUS_INVALID_OFFSET_ALIGNMENT)
#define STATUS_INVALID_OFFSET_ALIGNMENT ((NTSTATUS)0xC0000474L)
#endif

// Lacking in MinGW-w64's ntddcdrm.h.
#if !defined(IOCTL_CDROM_MEDIA_REMOVAL)
#define IOCTL_CDROM_MEDIA_REMOVAL CTL_CODE(IOCTL_CDROM_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#endif
