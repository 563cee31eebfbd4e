// The raw-volume tests' memory disk.
#include "memory_disk.h"

#include <cstring>

namespace host::test {

// Serves a disk's reads, writes and size query from a byte vector. The constructor routes reads
// and writes to Transfer and device controls to Control. Both handlers take lock_, note the
// request through Record and complete it before they return. Contents and last take the same lock,
// so a test never sees a half-copied block or a half-written record.
MemoryDisk::MemoryDisk(TestDriver& driver, const std::u16string& name, ULONG ioFlags, size_t bytes)
    : device_(driver, name, ioFlags, FILE_DEVICE_DISK), ioFlags_(ioFlags), storage_(bytes)
{
    device_.On(IRP_MJ_READ, [this](PDEVICE_OBJECT, PIRP irp) { return Transfer(irp, false); });
    device_.On(IRP_MJ_WRITE, [this](PDEVICE_OBJECT, PIRP irp) { return Transfer(irp, true); });
    device_.On(IRP_MJ_DEVICE_CONTROL, [this](PDEVICE_OBJECT, PIRP irp) { return Control(irp); });
}

std::vector<unsigned char> MemoryDisk::Contents(size_t offset, size_t length)
{
    std::lock_guard guard(lock_);
    return std::vector<unsigned char>(storage_.begin() + static_cast<std::ptrdiff_t>(offset),
                                      storage_.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

MemoryDisk::Seen MemoryDisk::last()
{
    std::lock_guard guard(lock_);
    return last_;
}

// Runs with lock_ held and before the request is completed, because the IRP may be gone
// afterwards. Requests that are then refused are recorded too.
void MemoryDisk::Record(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    last_ = Seen{location->MajorFunction, location->FileObject, irp->MdlAddress != nullptr,
                 irp->AssociatedIrp.SystemBuffer != nullptr};
}

NTSTATUS MemoryDisk::Transfer(PIRP irp, bool write)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // Read and write parameters share one layout in the stack location, so the Read member serves
    // both directions.
    LONGLONG offset = location->Parameters.Read.ByteOffset.QuadPart;
    ULONG length = location->Parameters.Read.Length;
    void* data = irp->UserBuffer;
    if (ioFlags_ & DO_DIRECT_IO) {
        data = irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
    } else if (ioFlags_ & DO_BUFFERED_IO) {
        data = irp->AssociatedIrp.SystemBuffer;
    }
    std::lock_guard guard(lock_);
    Record(irp);
    // The sign is tested first: cast to size_t, offset -512 plus length 512 would wrap to 0 and
    // pass. A transfer may end exactly at the size: on 8192 bytes, offset 7680 with length 512
    // fits.
    if (offset < 0 || static_cast<size_t>(offset) + length > storage_.size()) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    // Not the buffer this disk's I/O flags promise.
    if (length != 0 && data == nullptr) {
        return Complete(irp, STATUS_INVALID_USER_BUFFER);
    }
    if (length != 0 && write) {
        std::memcpy(storage_.data() + offset, data, length);
    } else if (length != 0) {
        std::memcpy(data, storage_.data() + offset, length);
    }
    return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS MemoryDisk::Control(PIRP irp)
{
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    std::lock_guard guard(lock_);
    Record(irp);
    if (location->Parameters.DeviceIoControl.IoControlCode != kIoctlDiskSize) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    if (location->Parameters.DeviceIoControl.OutputBufferLength < sizeof(std::uint64_t)) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    }
    std::uint64_t size = storage_.size();
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &size, sizeof(size));
    return Complete(irp, STATUS_SUCCESS, sizeof(size));
}

}  // namespace host::test
