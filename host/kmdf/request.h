// The framework request (WDFREQUEST) over one IRP the framework received.
//
// A request lives from its arrival until its completion; then its handle
// goes stale at once, so any later use (a second completion included) stops
// with a WDF_VIOLATION naming the request. Requests are not children of
// their device: a request in the driver's hands stays valid until the driver
// completes it, whatever happens to the device's other objects meanwhile.
#pragma once

#include <memory>
#include <mutex>

#include "kmdf.h"
#include "host/kmdf/object.h"
#include "host/kmdf/request_buffers.h"

namespace host::kmdf {

class Device;
class FileObject;
class IoQueue;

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
