// The framework request and the request routines. Every routine here may
// be called at up to DISPATCH_LEVEL: the queue callbacks that receive
// requests run there.
#include "host/kmdf/request.h"

#include <memory>
#include <utility>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/io/irp_flow.h"
#include "host/ke/irql.h"
#include "host/kmdf/device.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/object.h"
#include "host/kmdf/support.h"

namespace host::kmdf {

// Implements the request object that wraps one IRP, and the exported routines that drivers call on
// it. An exported routine checks the IRQL, goes through the fault plan, resolves the handle in the
// object table and then calls the request's method. Create puts a request in the table,
// AttachQueue ties it to a queue, the retrieval methods expose its data, and Complete ends it and
// tells the queue. The mutex guards the queue link, the completion flag and the cached memory
// handles; the IRP, stack location and device are fixed at construction.
Request::Request(std::shared_ptr<Device> device, PIRP irp, std::shared_ptr<FileObject> createdFile)
    : Object(ObjectKind::Request),
      device_(std::move(device)),
      irp_(irp),
      stack_(IoGetCurrentIrpStackLocation(irp)),
      createdFile_(std::move(createdFile))
{
}

// Adds the context memory before the insertion, so the request is complete by the time the table
// knows it. The null parent keeps it out of the device's object tree.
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
    // Clears the members the switch leaves alone, so a kind without a case shows zeros. It wipes
    // Size too, which is why that was saved first.
    RtlZeroMemory(parameters, sizeof(*parameters));
    parameters->Size = size;
    // The cast works because WDF_REQUEST_TYPE uses the numbers of the IRP major functions:
    // IRP_MJ_READ, 3, becomes WdfRequestTypeRead.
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
    default: break;
    }
}

// Looks the buffer up afresh on each call and caches nothing, so it takes no lock. The outputs are
// written only on success: a 16-byte buffer with a minimum of 32 gives STATUS_BUFFER_TOO_SMALL and
// neither address nor length. A minimum of 0 accepts whatever length was found.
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

// Creates the memory object on the first successful call for a direction and hands out the cached
// handle afterwards. A failed lookup caches nothing, so a later call tries again.
NTSTATUS Request::RetrieveMemory(BufferDirection direction, WDFMEMORY* memory)
{
    // Held across lookup, insertion and caching, so two threads asking at once cannot create two
    // memory objects for one direction.
    std::lock_guard<std::mutex> guard(mutex_);
    WDFMEMORY& cached = memory_[direction == BufferDirection::Input ? 0 : 1];
    if (cached == nullptr) {
        RequestBuffer found;
        NTSTATUS status = FindRequestBuffer(irp_, *stack_, device_->settings().ioType, direction, &found);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        auto object = std::make_shared<Memory>(found.address, found.length, found.readOnly);
        // Inserted as a child of this request, so that deleting the request's tree in Complete
        // takes the memory object with it.
        if (!ObjectTable::Instance().Insert(object, this)) {
            // Completed by another thread meanwhile.
            Violation("WdfRequestRetrieveMemory", "request " + FormatHandle(handle()) + " used after completion");
        }
        cached = static_cast<WDFMEMORY>(object->handle());
    }
    *memory = cached;
    return STATUS_SUCCESS;
}

// Tests queued_ rather than queue_, because Complete empties queue_ while queued_ is never reset:
// a request can be attached once in its life.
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

// Holds the lock only to set the flag and take the queue link. Deletion, completion of the IRP and
// the call into the queue run without it, since they lead into other code that must not find this
// non-recursive mutex held.
void Request::Complete(NTSTATUS status, ULONG_PTR information, const char* routine)
{
    // STATUS_PENDING says that an operation is still in progress, so it cannot be a final result.
    // Checked before any state changes.
    if (status == STATUS_PENDING) {
        Violation(routine, "request " + FormatHandle(handle()) + " completed with STATUS_PENDING");
    }
    std::shared_ptr<IoQueue> queue;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Catches two threads that both resolved the handle before either completed the request;
        // the flag lets just one of them through.
        if (completed_) {
            Violation(routine, "request " + FormatHandle(handle()) + " used after completion");
        }
        completed_ = true;
        // Moved out so that the request lets go of its queue, while the local pointer keeps the
        // queue alive until it has been notified.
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

    // Both fields must be filled in before the IRP is completed, because after that it belongs to
    // its originator and may already be gone.
    irp_->IoStatus.Status = status;
    irp_->IoStatus.Information = information;
    io::CompleteRequest(irp_);

    // Null for a request that was never attached to a queue.
    if (queue != nullptr) {
        queue->OnRequestCompleted(*this);
    }
}

}  // namespace host::kmdf

using host::kmdf::BufferDirection;
using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

namespace {

// The returned shared pointer keeps the request object alive for the length of a call, even if
// another thread completes the request meanwhile.
std::shared_ptr<host::kmdf::Request> GetRequest(WDFREQUEST request, const char* routine)
{
    return ObjectTable::Instance().Get<host::kmdf::Request>(request, ObjectKind::Request, routine);
}

// Shared body of the input and output buffer routines. The fault plan is asked first, so an
// injected failure returns before the handle is resolved or the outputs are touched. Later
// failures leave a null address and a zero length.
NTSTATUS RetrieveBuffer(WDFREQUEST Request, BufferDirection direction, size_t MinimumRequiredLength, PVOID* Buffer,
                        size_t* Length, const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    if (Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = nullptr;
    if (Length != nullptr) {
        *Length = 0;
    }
    return request->RetrieveBuffer(direction, MinimumRequiredLength, Buffer, Length);
}

NTSTATUS RetrieveMemory(WDFREQUEST Request, BufferDirection direction, WDFMEMORY* Memory, const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    return request->RetrieveMemory(direction, Memory);
}

// Has no status to return, so the fault plan only observes the call. The routine name is passed on
// so that a violation names the export the driver called.
void Complete(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information, const char* routine)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    host::fault::Observe(routine);
    GetRequest(Request, routine)->Complete(Status, Information, routine);
}

}  // namespace

extern "C" VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    const char* routine = "WdfRequestGetParameters";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    host::fault::Observe(routine);
    std::shared_ptr<host::kmdf::Request> request = GetRequest(Request, routine);
    // Has to come before GetParameters, which zeroes the full size of the record: a smaller one
    // from the caller would be overrun.
    if (Parameters == nullptr || Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        host::kmdf::Violation(routine, "parameters not prepared with WDF_REQUEST_PARAMETERS_INIT");
    }
    request->GetParameters(Parameters);
}

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                                  size_t* Length)
{
    return RetrieveBuffer(Request, BufferDirection::Input, MinimumRequiredLength, Buffer, Length,
                          "WdfRequestRetrieveInputBuffer");
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                                   size_t* Length)
{
    return RetrieveBuffer(Request, BufferDirection::Output, MinimumRequiredLength, Buffer, Length,
                          "WdfRequestRetrieveOutputBuffer");
}

extern "C" NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, BufferDirection::Input, Memory, "WdfRequestRetrieveInputMemory");
}

extern "C" NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory)
{
    return RetrieveMemory(Request, BufferDirection::Output, Memory, "WdfRequestRetrieveOutputMemory");
}

extern "C" VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    // Without a count: the request reports none.
    Complete(Request, Status, 0, "WdfRequestComplete");
}

extern "C" VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    Complete(Request, Status, Information, "WdfRequestCompleteWithInformation");
}

extern "C" PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestWdmGetIrp");
    // Cannot fail on the platform: counted only.
    host::fault::Observe("WdfRequestWdmGetIrp");
    return GetRequest(Request, "WdfRequestWdmGetIrp")->irp();
}
