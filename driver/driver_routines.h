// The driver's routines, by subsystem. Every routine that can fail returns
// an NTSTATUS, passing a platform status up unchanged. Everything outside the
// queue callbacks runs at PASSIVE_LEVEL. The routines have C linkage, as the
// platform's do, so that a caller built with another wchar_t (the host's
// tests, which drive the pure routines directly) links to the same symbols.
#pragma once

#include "driver/device_context.h"

// --- Driver frame ----------------------------------------------------------
EXTERN_C DRIVER_INITIALIZE DriverEntry;
// Has no way to report failure: once the framework calls it, the unload goes ahead, so whatever it
// leaves behind stays behind.
EXTERN_C EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
EXTERN_C EVT_WDF_FILE_CLOSE EvtFileClose;

// NULL Parameters asks for the control device. DriverEntry returns this status as its own, so a
// failure here also fails the driver's load.
EXTERN_C NTSTATUS CreateDevice(PMAROVEL_MOUNT_PARAMETERS Parameters, PWDFDEVICE_INIT DeviceInit, WDFDEVICE* NewDevice);
EXTERN_C NTSTATUS InitDeviceContext(PMAROVEL_MOUNT_PARAMETERS Parameters, WDFDEVICE Device);
EXTERN_C VOID DeleteDefaultQueue(WDFDEVICE Device);
EXTERN_C VOID DeleteWorkItem(PMAROVEL_DEVICE_EXTENSION Context);

EXTERN_C VOID BuildDeviceName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize);
EXTERN_C VOID BuildLinkName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize);
EXTERN_C PCWSTR LinkTail(PCWSTR LinkName);
EXTERN_C VOID BuildLinkPath(const LUID* LogonId, PCWSTR LinkTail, PWCHAR Buffer, SIZE_T BufferSize);
// A full text field in a request record carries no terminating zero, so MaxChars has to bound the
// scan.
EXTERN_C ULONG CountChars(PCWSTR Buffer, ULONG MaxChars);
EXTERN_C VOID InitFieldString(PUNICODE_STRING String, PCWSTR Field, ULONG MaxChars);

EXTERN_C EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
EXTERN_C EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
EXTERN_C EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EXTERN_C EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EXTERN_C EVT_WDF_WORKITEM EvtWorkItem;
// The framework calls this in the requesting thread before the request is queued. Later callbacks
// may run in another thread, where the caller's identity can no longer be read.
EXTERN_C EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;
EXTERN_C EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtRequestCleanup;

// Client identities.
EXTERN_C NTSTATUS CaptureClient(PMAROVEL_CLIENT Client);
EXTERN_C VOID ReleaseClient(PMAROVEL_CLIENT Client);
EXTERN_C NTSTATUS ImpersonateClient(PMAROVEL_CLIENT Client);
// Impersonation belongs to the thread, so this must run on the thread that called
// ImpersonateClient, on its failure paths too.
EXTERN_C VOID RevertClient(PMAROVEL_CLIENT Client);
EXTERN_C BOOLEAN ClientMayManage(const MAROVEL_CLIENT* Requester, const MAROVEL_CLIENT* Owner);
EXTERN_C BOOLEAN ClientHasOwnDosDevices(const MAROVEL_CLIENT* Client);
EXTERN_C NTSTATUS QueryClientLogonId(const MAROVEL_CLIENT* Client, PLUID LogonId);
EXTERN_C NTSTATUS BuildDiskSecurityDescriptor(const MAROVEL_CLIENT* Requester, PUNICODE_STRING Sddl);
EXTERN_C VOID FreeDiskSecurityDescriptor(PUNICODE_STRING Sddl);

// --- Mount control ---------------------------------------------------------
EXTERN_C VOID ResetVolumeCounter(VOID);
// InputLength is what the client passed and may be 0 or shorter than the record, so the key may be
// only partly present, or absent.
EXTERN_C VOID WipeControlRequestKey(ULONG IoControlCode, PVOID InputBuffer, ULONG InputLength);
EXTERN_C NTSTATUS HandleControlRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode, PVOID InputBuffer,
                                       ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength,
                                       PULONG_PTR Information);
EXTERN_C VOID AppendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk);
EXTERN_C VOID ReappendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk);
// A letter can pass to another client's disk after an unmount, so a match alone does not prove
// that the requester owns the disk.
EXTERN_C BOOLEAN FindDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control, const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request,
                                       PMAROVEL_DEVICE_EXTENSION* Disk);
EXTERN_C BOOLEAN FindDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control, const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request,
                                      PMAROVEL_DEVICE_EXTENSION* Disk);
EXTERN_C PMAROVEL_DEVICE_EXTENSION TakeLastDisk(PMAROVEL_DEVICE_EXTENSION Control);
EXTERN_C PMAROVEL_DEVICE_EXTENSION PeekDiskByLetter(PMAROVEL_DEVICE_EXTENSION Control, WCHAR DriveLetter);
EXTERN_C PMAROVEL_DEVICE_EXTENSION PeekDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control,
                                                         const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request);
EXTERN_C PMAROVEL_DEVICE_EXTENSION PeekDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control,
                                                        const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request);

// --- Encrypted virtual disk --------------------------------------------------
EXTERN_C NTSTATUS BindImage(const MAROVEL_MOUNT_PARAMETERS* Parameters, PMAROVEL_DEVICE_EXTENSION Context);
EXTERN_C VOID UnbindImage(PMAROVEL_DEVICE_EXTENSION Context);
// DataOffset and Length arrive as the client sent them, and their sum can wrap: 4096 plus the
// largest ULONGLONG gives 4095.
EXTERN_C NTSTATUS SizeDisk(LONGLONG EndOfFile, ULONGLONG DataOffset, ULONGLONG Length, LONGLONG* DiskLength);

EXTERN_C NTSTATUS OpenCipher(PMAROVEL_DEVICE_EXTENSION Context, const UCHAR* AesKey);
EXTERN_C NTSTATUS CloseCipher(PMAROVEL_DEVICE_EXTENSION Context);
EXTERN_C NTSTATUS CryptBlock(PMAROVEL_DEVICE_EXTENSION Context, BOOLEAN Encrypt, PUCHAR Iv, ULONG IvLength,
                             PUCHAR Input, ULONG InputLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength);
// The same offset and seed must give the same IV on write and on read, or stored data no longer
// decrypts.
EXTERN_C VOID DeriveBlockIv(LONGLONG DiskOffset, const UCHAR* IvSeed, PUCHAR Iv);

EXTERN_C NTSTATUS SeekImage(PMAROVEL_DEVICE_EXTENSION Context, LONGLONG DiskOffset, PIO_STATUS_BLOCK IoStatus);
// Offset can be negative, and Offset + Length can overflow: 0x7FFFFFFFFFFFF000 + 4096 is one more
// than a LONGLONG holds.
EXTERN_C BOOLEAN RangeInsideDisk(LONGLONG Offset, ULONG Length, LONGLONG DiskLength);
// With 4096-byte blocks, offset 4095 and length 2 touch two blocks: start 0, intra-block offset
// 4095, span 8192. Rounding up a length near 4 GB would not fit the ULONG span.
EXTERN_C NTSTATUS ComputeSpan(LONGLONG Offset, ULONG Length, LONGLONG* AlignedStart, ULONG* IntraBlockOffset,
                              ULONG* SpanSize);
// Information stays within Length and is 0 on failure; the same holds for WriteDisk.
EXTERN_C NTSTATUS ReadDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                           PULONG_PTR Information);
EXTERN_C NTSTATUS WriteDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                            PULONG_PTR Information);
// IOCTL_DISK_VERIFY reports the bytes verified, so its Information may exceed OutputLength; for
// other codes it counts output bytes.
EXTERN_C NTSTATUS HandleDiskRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode, PVOID InputBuffer,
                                    ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength, PULONG_PTR Information);

// --- Unmount and teardown ----------------------------------------------------
EXTERN_C NTSTATUS UnmountDevice(WDFDEVICE Device);
EXTERN_C VOID TeardownContext(WDFDEVICE Device);
// Needs the control device's context, so it must run before the framework deletes that device.
EXTERN_C VOID ReleaseDisksAtUnload(PMAROVEL_DEVICE_EXTENSION Control);
EXTERN_C NTSTATUS DismountVolume(PMAROVEL_DEVICE_EXTENSION Context);
EXTERN_C NTSTATUS DeleteDiskLink(PMAROVEL_DEVICE_EXTENSION Context);
EXTERN_C NTSTATUS OpenVolume(PMAROVEL_DEVICE_EXTENSION Context, PHANDLE Handle, PFILE_OBJECT* FileObject);
// A volume lock belongs to the file object that took it, so lock, dismount and unlock must go
// through the same FileObject.
EXTERN_C NTSTATUS SendFsControl(PFILE_OBJECT FileObject, ULONG ControlCode, PVOID InputBuffer, ULONG InputLength,
                                PVOID OutputBuffer, ULONG OutputLength);
// Takes both results of OpenVolume; a handle or reference left open would keep the volume in use.
EXTERN_C VOID CloseVolume(HANDLE Handle, PFILE_OBJECT FileObject);
EXTERN_C VOID SleepMilliseconds(LONG Milliseconds);
