#include "host/kmdf/request.h"

#include <utility>

#include "host/io/irp_flow.h"
#include "host/kmdf/device.h"
#include "host/kmdf/file_object.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/memory.h"
#include "host/kmdf/object_deletion.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/violation.h"

namespace host::kmdf {

Request::Request(std::shared_ptr<Device> device, PIRP irp, std::shared_ptr<FileObject> createdFile)
    : Object(ObjectKind::Request),
      device_(std::move(device)),
      irp_(irp),
      stack_(IoGetCurrentIrpStackLocation(irp)),
      createdFile_(std::move(createdFile))
{
}

std::shared_ptr<Request> Request::Create(const std::shared_ptr<Device>& device, PIRP irp,
                                         std::shared_ptr<FileObject> createdFile)
{
    auto request = std::make_shared<Request>(device, irp, std::move(createdFile));
    const ContextLayout& context = device->settings().requestContext;
    if (!context.empty()) {
        void* memory = nullptr;
        request->contexts().Add(context, &memory);
    }
    ObjectTable::Instance().Insert(request, nullptr);
    return request;
}

std::size_t Request::TransferLength() const
{
    switch (major()) {
    case IRP_MJ_READ: return stack_->Parameters.Read.Length;
    case IRP_MJ_WRITE: return stack_->Parameters.Write.Length;
    default: return 0;
    }
}

void Request::GetParameters(WDF_REQUEST_PARAMETERS* parameters) const
{
    // The record's Size stays as the caller initialised it.
    USHORT size = parameters->Size;
    RtlZeroMemory(parameters, sizeof(*parameters));
    parameters->Size = size;
    parameters->Type = static_cast<WDF_REQUEST_TYPE>(stack_->MajorFunction);
    parameters->MinorFunction = stack_->MinorFunction;
    const auto& in = stack_->Parameters;
    auto& out = parameters->Parameters;
    switch (stack_->MajorFunction) {
    case IRP_MJ_CREATE:
        out.Create.SecurityContext = in.Create.SecurityContext;
        out.Create.Options = in.Create.Options;
        out.Create.FileAttributes = in.Create.FileAttributes;
        out.Create.ShareAccess = in.Create.ShareAccess;
        out.Create.EaLength = in.Create.EaLength;
        break;
    case IRP_MJ_READ:
        out.Read.Length = in.Read.Length;
        out.Read.Key = in.Read.Key;
        out.Read.DeviceOffset = in.Read.ByteOffset.QuadPart;
        break;
    case IRP_MJ_WRITE:
        out.Write.Length = in.Write.Length;
        out.Write.Key = in.Write.Key;
        out.Write.DeviceOffset = in.Write.ByteOffset.QuadPart;
        break;
    case IRP_MJ_DEVICE_CONTROL:
        out.DeviceIoControl.OutputBufferLength = in.DeviceIoControl.OutputBufferLength;
        out.DeviceIoControl.InputBufferLength = in.DeviceIoControl.InputBufferLength;
        out.DeviceIoControl.IoControlCode = in.DeviceIoControl.IoControlCode;
        out.DeviceIoControl.Type3InputBuffer = in.DeviceIoControl.Type3InputBuffer;
        break;
    default:
        break;
    }
}

NTSTATUS Request::RetrieveBuffer(BufferDirection direction, std::size_t minimumLength, PVOID* buffer,
                                 std::size_t* length) const
{
    RequestBuffer found;
    NTSTATUS status = FindRequestBuffer(irp_, *stack_, device_->settings().ioType, direction, &found);
    if (NT_SUCCESS(status) && found.length < minimumLength) {
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *buffer = found.address;
    if (length != nullptr) {
        *length = found.length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Request::RetrieveMemory(BufferDirection direction, WDFMEMORY* memory)
{
    std::lock_guard<std::mutex> guard(mutex_);
    WDFMEMORY& cached = memory_[direction == BufferDirection::Input ? 0 : 1];
    if (cached == nullptr) {
        RequestBuffer found;
        NTSTATUS status =
            FindRequestBuffer(irp_, *stack_, device_->settings().ioType, direction, &found);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto object = std::make_shared<Memory>(found.address, found.length, found.readOnly);
        if (!ObjectTable::Instance().Insert(object, this)) {
            // Completed by another thread meanwhile.
            Violation("WdfRequestRetrieveMemory",
                      "request " + FormatHandle(handle()) + " used after completion");
        }
        cached = static_cast<WDFMEMORY>(object->handle());
    }
    *memory = cached;
    return STATUS_SUCCESS;
}

bool Request::AttachQueue(std::shared_ptr<IoQueue> queue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (queued_) {
        return false;
    }
    queued_ = true;
    queue_ = std::move(queue);
    return true;
}

void Request::Complete(NTSTATUS status, ULONG_PTR information, const char* routine)
{
    if (status == STATUS_PENDING) {
        Violation(routine, "request " + FormatHandle(handle()) + " completed with STATUS_PENDING");
    }
    std::shared_ptr<IoQueue> queue;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (completed_) {
            Violation(routine, "request " + FormatHandle(handle()) + " used after completion");
        }
        completed_ = true;
        queue = std::move(queue_);
    }

    // Divergence: the real framework completes the IRP first and releases
    // the request (running its cleanup callbacks) right after, before
    // WdfRequestComplete returns. The host cleans up first, so that a caller
    // woken by the completion already finds everything the request held
    // released (what leak checks after a call rely on).
    std::shared_ptr<Request> self = std::static_pointer_cast<Request>(shared_from_this());
    DeleteObjectTree(self);
    if (createdFile_ != nullptr && !NT_SUCCESS(status)) {
        // A failed create gets no cleanup or close: its file object goes now.
        DeleteObjectTree(createdFile_);
    }

    irp_->IoStatus.Status = status;
    irp_->IoStatus.Information = information;
    io::CompleteRequest(irp_);

    if (queue != nullptr) {
        queue->OnRequestCompleted(*this);
    }
}

}  // namespace host::kmdf
