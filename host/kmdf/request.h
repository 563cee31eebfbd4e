// The framework request (WDFREQUEST), where its data is, and the memory
// objects (WDFMEMORY) over it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Device;
class FileObject;
class IoQueue;

// Where a request's data is: the buffer the I/O manager placed for it, by
// the request's kind, the device's I/O type and the control code's method.
enum class BufferDirection { Input, Output };

struct RequestBuffer {
    void* address = nullptr;
    std::size_t length = 0;
    bool readOnly = false;
};

// The request's buffer in `direction`:
// - read (output) and write (input): the system buffer of a buffered device,
//   the MDL's system address of a direct one, the caller's buffer of a
//   neither device when the request comes from kernel mode; Length bytes;
// - device control: input in the system buffer (METHOD_BUFFERED and the
//   direct methods), output in the system buffer (METHOD_BUFFERED) or the
//   MDL (direct methods), with the lengths of the stack location.
// STATUS_BUFFER_TOO_SMALL when the request has no such buffer (length 0 or
// no memory); STATUS_INVALID_DEVICE_REQUEST when its kind has none in that
// direction or keeps it where only the caller may touch it (METHOD_NEITHER,
// a neither device's user-mode request).
NTSTATUS FindRequestBuffer(PIRP irp, const IO_STACK_LOCATION& stack, WDF_DEVICE_IO_TYPE ioType,
                           BufferDirection direction, RequestBuffer* buffer);

// Framework memory objects (WDFMEMORY) over a request's buffer: owned by the
// request, deleted when it is completed.
class Memory : public Object {
public:
    // `readOnly`: the driver may read but not write it (a write request's data).
    Memory(void* buffer, std::size_t length, bool readOnly);

    std::size_t length() const { return length_; }

    // STATUS_BUFFER_TOO_SMALL when [offset, offset + count) passes the end.
    NTSTATUS CopyTo(std::size_t offset, void* destination, std::size_t count) const;
    // STATUS_ACCESS_VIOLATION into read-only memory.
    NTSTATUS CopyFrom(std::size_t offset, const void* source, std::size_t count);

private:
    NTSTATUS CheckRange(std::size_t offset, std::size_t count) const;

    void* const buffer_;
    std::size_t const length_;
    bool const readOnly_;
};

// The framework request (WDFREQUEST) over one IRP the framework received.
//
// A request lives from its arrival until its completion; then its handle
// goes stale at once, so any later use (a second completion included) stops
// with a WDF_VIOLATION naming the request. Requests are not children of
// their device: a request in the driver's hands stays valid until the driver
// completes it, whatever happens to the device's other objects meanwhile.
class Request : public Object {
public:
    Request(std::shared_ptr<Device> device, PIRP irp, std::shared_ptr<FileObject> createdFile);

    // A request for the IRP's current stack location, with the device's
    // request context. `createdFile`: the file object a create request makes,
    // deleted again when the create fails.
    static std::shared_ptr<Request> Create(const std::shared_ptr<Device>& device, PIRP irp,
                                           std::shared_ptr<FileObject> createdFile = nullptr);

    PIRP irp() const { return irp_; }
    const IO_STACK_LOCATION& stack() const { return *stack_; }
    UCHAR major() const { return stack_->MajorFunction; }
    const std::shared_ptr<Device>& device() const { return device_; }
    // The byte count of a read or write, 0 for other kinds.
    std::size_t TransferLength() const;

    void GetParameters(WDF_REQUEST_PARAMETERS* parameters) const;
    NTSTATUS RetrieveBuffer(BufferDirection direction, std::size_t minimumLength, PVOID* buffer,
                            std::size_t* length) const;
    // The same memory object on every call for one direction.
    NTSTATUS RetrieveMemory(BufferDirection direction, WDFMEMORY* memory);

    // Records that the request was handed to `queue`; false when it had
    // been handed to a queue already.
    bool AttachQueue(std::shared_ptr<IoQueue> queue);

    // Completes the IRP with the status and count: the request's cleanup
    // callbacks run and its handle goes stale first, then the IRP is
    // completed, then the queue that presented it may present the next one.
    // Completing twice, or with STATUS_PENDING, is a violation naming `routine`.
    void Complete(NTSTATUS status, ULONG_PTR information, const char* routine);

private:
    std::shared_ptr<Device> const device_;
    PIRP const irp_;
    PIO_STACK_LOCATION const stack_;
    std::shared_ptr<FileObject> const createdFile_;

    mutable std::mutex mutex_;
    std::shared_ptr<IoQueue> queue_;
    bool queued_ = false;
    bool completed_ = false;
    WDFMEMORY memory_[2] = {};  // by direction
};

}  // namespace host::kmdf
