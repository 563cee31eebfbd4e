// Reads and writes through a handle: the hot path from a client or the driver
// to a device. Nothing is allocated per call: the IRP comes from the thread's
// cache and, for direct I/O, carries its own MDL.
#include <cstring>

#include "host/io/device_objects.h"
#include "host/io/io_manager.h"
#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/io/open_handle.h"

namespace host::io {
namespace {

// A ByteOffset meaning "the file object's current position".
constexpr LONGLONG FILE_USE_FILE_POINTER_POSITION = -2;

NTSTATUS Transfer(const Caller& caller, ob::HandleValue handle, UCHAR major, void* buffer, ULONG length,
                  const LONGLONG* byteOffset, ULONG key, IO_STATUS_BLOCK* ioStatus)
{
    OpenHandle open;
    NTSTATUS status = open.Resolve(caller, handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool write = major == IRP_MJ_WRITE;
    if (!open.Grants(write ? FILE_WRITE_DATA : FILE_READ_DATA)) {
        return STATUS_ACCESS_DENIED;
    }
    open.Serialize();
    PFILE_OBJECT file = open.file();
    LONGLONG offset = 0;
    if (byteOffset == nullptr || *byteOffset == FILE_USE_FILE_POINTER_POSITION) {
        if (!open.synchronous()) {
            return STATUS_INVALID_PARAMETER;
        }
        offset = file->CurrentByteOffset.QuadPart;
    } else {
        offset = *byteOffset;
    }
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }

    PDEVICE_OBJECT target = RelatedDevice(file);
    IssuedIrp irp(target->StackSize);
    PIO_STACK_LOCATION location = irp.FirstLocation();
    location->MajorFunction = major;
    location->FileObject = file;
    // Read and Write share one layout.
    location->Parameters.Read.Length = length;
    location->Parameters.Read.Key = key;
    location->Parameters.Read.ByteOffset.QuadPart = offset;
    irp->RequestorMode = caller.mode;
    irp->UserBuffer = buffer;
    irp->Tail.Overlay.OriginalFileObject = file;
    if (target->Flags & DO_BUFFERED_IO) {
        void* system = AttachSystemBuffer(irp.get(), length);
        if (write) {
            if (length != 0) {
                std::memcpy(system, buffer, length);
            }
        } else {
            SetCopyBack(irp.get(), buffer, length);
        }
    } else if (target->Flags & DO_DIRECT_IO) {
        AttachMdl(irp.get(), buffer, length);
    }

    status = SendAndWait(target, irp.get());
    ULONG_PTR information = irp->IoStatus.Information;
    if (NT_SUCCESS(status) && open.synchronous()) {
        file->CurrentByteOffset.QuadPart = offset + static_cast<LONGLONG>(information);
    }
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = information;
    }
    return status;
}

}  // namespace

NTSTATUS ReadFile(const Caller& caller, ob::HandleValue handle, void* buffer, ULONG length, const LONGLONG* byteOffset,
                  ULONG key, IO_STATUS_BLOCK* ioStatus)
{
    return Transfer(caller, handle, IRP_MJ_READ, buffer, length, byteOffset, key, ioStatus);
}

NTSTATUS WriteFile(const Caller& caller, ob::HandleValue handle, const void* buffer, ULONG length,
                   const LONGLONG* byteOffset, ULONG key, IO_STATUS_BLOCK* ioStatus)
{
    // The buffer is only read: IRP_MJ_WRITE's driver takes data out of it.
    return Transfer(caller, handle, IRP_MJ_WRITE, const_cast<void*>(buffer), length, byteOffset, key, ioStatus);
}

}  // namespace host::io
