// The driver's routines, by subsystem. Every routine that can fail returns
// an NTSTATUS, passing a platform status up unchanged. Everything outside the
// queue callbacks runs at PASSIVE_LEVEL.
#pragma once

#include "driver/device_context.h"

// --- Driver frame ----------------------------------------------------------
EXTERN_C DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
EVT_WDF_FILE_CLOSE EvtFileClose;

NTSTATUS CreateDevice(PMAROVEL_MOUNT_PARAMETERS Parameters, PWDFDEVICE_INIT DeviceInit,
                      WDFDEVICE* NewDevice);
NTSTATUS InitDeviceContext(PMAROVEL_MOUNT_PARAMETERS Parameters, WDFDEVICE Device);
VOID DeleteDefaultQueue(WDFDEVICE Device);
VOID DeleteWorkItem(PMAROVEL_DEVICE_EXTENSION Context);

VOID BuildDeviceName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize);
VOID BuildLinkName(const MAROVEL_MOUNT_PARAMETERS* Parameters, PWCHAR Buffer, SIZE_T BufferSize);
PCWSTR LinkTail(PCWSTR LinkName);

EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_WORKITEM EvtWorkItem;
EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtRequestCleanup;

// Client identities.
NTSTATUS CaptureClient(PMAROVEL_CLIENT Client);
NTSTATUS CopyClient(PMAROVEL_CLIENT Destination, const MAROVEL_CLIENT* Source);
VOID ReleaseClient(PMAROVEL_CLIENT Client);
NTSTATUS ImpersonateClient(PMAROVEL_CLIENT Client);
VOID RevertClient(PMAROVEL_CLIENT Client);
BOOLEAN ClientMayManage(const MAROVEL_CLIENT* Requester, const MAROVEL_CLIENT* Owner);
NTSTATUS BuildDiskSecurityDescriptor(const MAROVEL_CLIENT* Requester, PUNICODE_STRING Sddl);
VOID FreeDiskSecurityDescriptor(PUNICODE_STRING Sddl);

// --- Mount control ---------------------------------------------------------
NTSTATUS HandleControlRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode,
                              PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                              ULONG OutputLength, PULONG_PTR Information);
VOID AppendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk);
VOID ReappendDisk(PMAROVEL_DEVICE_EXTENSION Control, PMAROVEL_DEVICE_EXTENSION Disk);
BOOLEAN FindDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control,
                              const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request,
                              PMAROVEL_DEVICE_EXTENSION* Disk);
BOOLEAN FindDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control,
                             const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request,
                             PMAROVEL_DEVICE_EXTENSION* Disk);
PMAROVEL_DEVICE_EXTENSION TakeLastDisk(PMAROVEL_DEVICE_EXTENSION Control);
PMAROVEL_DEVICE_EXTENSION PeekDiskByDriveLetter(PMAROVEL_DEVICE_EXTENSION Control,
                                                const MAROVEL_DRIVE_UNMOUNT_REQUEST* Request);
PMAROVEL_DEVICE_EXTENSION PeekDiskByMountPoint(PMAROVEL_DEVICE_EXTENSION Control,
                                               const MAROVEL_VOLUME_UNMOUNT_REQUEST* Request);

// --- Encrypted virtual disk --------------------------------------------------
NTSTATUS BindImage(const MAROVEL_MOUNT_PARAMETERS* Parameters, PMAROVEL_DEVICE_EXTENSION Context);
VOID UnbindImage(PMAROVEL_DEVICE_EXTENSION Context);
NTSTATUS SizeDisk(LONGLONG EndOfFile, ULONGLONG DataOffset, ULONGLONG Length, LONGLONG* DiskLength);

NTSTATUS OpenCipher(PMAROVEL_DEVICE_EXTENSION Context, const UCHAR* AesKey);
NTSTATUS CloseCipher(PMAROVEL_DEVICE_EXTENSION Context);
NTSTATUS CryptBlock(PMAROVEL_DEVICE_EXTENSION Context, BOOLEAN Encrypt, PUCHAR Iv, ULONG IvLength,
                    PUCHAR Input, ULONG InputLength, PUCHAR Output, ULONG OutputLength,
                    PULONG ResultLength);
VOID DeriveBlockIv(LONGLONG DiskOffset, const UCHAR* IvSeed, PUCHAR Iv);

BOOLEAN RangeInsideDisk(LONGLONG Offset, ULONG Length, LONGLONG DiskLength);
NTSTATUS ComputeSpan(LONGLONG Offset, ULONG Length, LONGLONG* AlignedStart,
                     ULONG* IntraBlockOffset, ULONG* SpanSize);
NTSTATUS ReadDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                  PULONG_PTR Information);
NTSTATUS WriteDisk(PMAROVEL_DEVICE_EXTENSION Context, PVOID Buffer, LONGLONG* Offset, ULONG Length,
                   PULONG_PTR Information);
NTSTATUS HandleDiskRequest(PMAROVEL_DEVICE_EXTENSION Context, ULONG IoControlCode,
                           PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                           ULONG OutputLength, PULONG_PTR Information);

// --- Unmount and teardown ----------------------------------------------------
NTSTATUS UnmountDevice(WDFDEVICE Device);
VOID TeardownContext(WDFDEVICE Device);
NTSTATUS DismountVolume(PMAROVEL_DEVICE_EXTENSION Context);
NTSTATUS OpenVolume(PMAROVEL_DEVICE_EXTENSION Context, PHANDLE Handle, PFILE_OBJECT* FileObject);
NTSTATUS SendFsControl(PFILE_OBJECT FileObject, ULONG ControlCode, PVOID InputBuffer,
                       ULONG InputLength, PVOID OutputBuffer, ULONG OutputLength);
VOID CloseVolume(HANDLE Handle, PFILE_OBJECT FileObject);
VOID SleepMilliseconds(LONG Milliseconds);
