// Where a request's data is, and the memory objects over it. IRQL <=
// DISPATCH_LEVEL.
#include "host/kmdf/request.h"

#include <cstring>
#include <memory>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/object.h"

namespace host::kmdf {
namespace {

// Finds the buffer that holds a request's data and copies bytes to and from the memory objects
// laid over it. FindRequestBuffer picks the path by major function: reads and writes follow the
// device's I/O type, control requests follow the method in their control code. Both paths end in
// this helper, which rejects a null address or zero length and fills the result only on success.
// The copy routines resolve a memory handle and let the object check the range before a byte
// moves.
NTSTATUS Found(void* address, std::size_t length, bool readOnly, RequestBuffer* buffer)
{
    if (address == nullptr || length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = RequestBuffer{address, length, readOnly};
    return STATUS_SUCCESS;
}

void* MdlAddressOf(PIRP irp)
{
    // Null comes back both when the request has no MDL and when the system cannot map it; Found
    // reports either as STATUS_BUFFER_TOO_SMALL.
    return irp->MdlAddress == nullptr ? nullptr : MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

NTSTATUS TransferBuffer(PIRP irp, WDF_DEVICE_IO_TYPE ioType, std::size_t length, bool readOnly, RequestBuffer* buffer)
{
    switch (ioType) {
    case WdfDeviceIoDirect: return Found(MdlAddressOf(irp), length, readOnly, buffer);
    case WdfDeviceIoNeither:
        // A user-mode caller's buffer may be touched only in its own
        // context, which the unsafe-buffer routines (outside this subset) do.
        if (irp->RequestorMode != KernelMode) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return Found(irp->UserBuffer, length, readOnly, buffer);
    // Takes buffered I/O and any type not named above.
    default: return Found(irp->AssociatedIrp.SystemBuffer, length, readOnly, buffer);
    }
}

NTSTATUS ControlBuffer(PIRP irp, const IO_STACK_LOCATION& stack, BufferDirection direction, RequestBuffer* buffer)
{
    const auto& control = stack.Parameters.DeviceIoControl;
    // The method is the low two bits of the control code: 0x222004 gives 0, METHOD_BUFFERED, and
    // 0x222003 gives 3, METHOD_NEITHER. The device's I/O type plays no part here.
    ULONG method = METHOD_FROM_CTL_CODE(control.IoControlCode);
    if (method == METHOD_NEITHER) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (direction == BufferDirection::Input) {
        // Holds for the direct methods too: only their second buffer is described by an MDL.
        return Found(irp->AssociatedIrp.SystemBuffer, control.InputBufferLength, false, buffer);
    }
    if (method == METHOD_BUFFERED) {
        // One buffer for both directions: the input is overwritten by the output.
        return Found(irp->AssociatedIrp.SystemBuffer, control.OutputBufferLength, false, buffer);
    }
    // Both direct methods arrive here. The length is OutputBufferLength even for METHOD_IN_DIRECT,
    // where the second buffer carries data towards the device.
    return Found(MdlAddressOf(irp), control.OutputBufferLength, false, buffer);
}

}  // namespace

// A read only has an output buffer and a write only an input buffer, seen from the driver: it
// fills the one and consumes the other. Asking for the opposite direction fails before any address
// is looked at.
NTSTATUS FindRequestBuffer(PIRP irp, const IO_STACK_LOCATION& stack, WDF_DEVICE_IO_TYPE ioType,
                           BufferDirection direction, RequestBuffer* buffer)
{
    switch (stack.MajorFunction) {
    case IRP_MJ_READ:
        if (direction != BufferDirection::Output) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        return TransferBuffer(irp, ioType, stack.Parameters.Read.Length, false, buffer);
    case IRP_MJ_WRITE:
        if (direction != BufferDirection::Input) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The data to write is the caller's: the driver reads it only.
        return TransferBuffer(irp, ioType, stack.Parameters.Write.Length, true, buffer);
    case IRP_MJ_DEVICE_CONTROL: return ControlBuffer(irp, stack, direction, buffer);
    default: return STATUS_INVALID_DEVICE_REQUEST;
    }
}

Memory::Memory(void* buffer, std::size_t length, bool readOnly)
    : Object(ObjectKind::Memory), buffer_(buffer), length_(length), readOnly_(readOnly)
{
}

// With a length of 16 and an offset of 8, a count of 8 passes and 9 fails. The largest size_t as
// count fails as well, whereas offset plus count would wrap to 7 and appear to fit. The first test
// keeps the subtraction from going below zero.
NTSTATUS Memory::CheckRange(std::size_t offset, std::size_t count) const
{
    // Written so that no sum can wrap.
    if (offset > length_ || count > length_ - offset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Memory::CopyTo(std::size_t offset, void* destination, std::size_t count) const
{
    NTSTATUS status = CheckRange(offset, count);
    if (NT_SUCCESS(status)) {
        std::memcpy(destination, static_cast<const char*>(buffer_) + offset, count);
    }
    return status;
}

NTSTATUS Memory::CopyFrom(std::size_t offset, const void* source, std::size_t count)
{
    // Tested ahead of the range, so a copy into read-only memory gets this status even when its
    // range is wrong too.
    if (readOnly_) {
        return STATUS_ACCESS_VIOLATION;
    }
    NTSTATUS status = CheckRange(offset, count);
    if (NT_SUCCESS(status)) {
        std::memcpy(static_cast<char*>(buffer_) + offset, source, count);
    }
    return status;
}

}  // namespace host::kmdf

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                          size_t NumBytesToCopyTo)
{
    const char* routine = "WdfMemoryCopyToBuffer";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    auto memory = ObjectTable::Instance().Get<host::kmdf::Memory>(SourceMemory, ObjectKind::Memory, routine);
    // An empty copy is refused here, although the range check alone would accept a count of 0.
    if (Buffer == nullptr || NumBytesToCopyTo == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return memory->CopyTo(SourceOffset, Buffer, NumBytesToCopyTo);
}

// Writes through to the request's own buffer, since the memory object holds only its address and
// no copy of the data.
extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                            size_t NumBytesToCopyFrom)
{
    const char* routine = "WdfMemoryCopyFromBuffer";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    auto memory = ObjectTable::Instance().Get<host::kmdf::Memory>(DestinationMemory, ObjectKind::Memory, routine);
    if (Buffer == nullptr || NumBytesToCopyFrom == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return memory->CopyFrom(DestinationOffset, Buffer, NumBytesToCopyFrom);
}
