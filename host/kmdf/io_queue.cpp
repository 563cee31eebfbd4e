// The sequential queue and its presentation of requests; WdfIoQueueCreate
// at PASSIVE_LEVEL, WdfIoQueueGetDevice at up to DISPATCH_LEVEL (queue
// callbacks call it).
#include "host/kmdf/io_queue.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/io/irp_flow.h"
#include "host/kmdf/device.h"
#include "host/kmdf/object.h"
#include "host/kmdf/request.h"
#include "host/kmdf/support.h"

namespace host::kmdf {

IoQueue::IoQueue(std::shared_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config)
    : Object(ObjectKind::Queue), device_(std::move(device)), config_(config)
{
}

bool IoQueue::HasCallbackFor(UCHAR major) const
{
    if (config_.EvtIoDefault != nullptr) {
        return true;
    }
    switch (major) {
    case IRP_MJ_READ: return config_.EvtIoRead != nullptr;
    case IRP_MJ_WRITE: return config_.EvtIoWrite != nullptr;
    case IRP_MJ_DEVICE_CONTROL: return config_.EvtIoDeviceControl != nullptr;
    default: return false;
    }
}

NTSTATUS IoQueue::Accept(const std::shared_ptr<Request>& request)
{
    auto self = std::static_pointer_cast<IoQueue>(shared_from_this());
    if (!request->AttachQueue(self)) {
        Violation("WdfDeviceEnqueueRequest",
                  "request " + FormatHandle(request->handle()) + " handed to a queue a second time");
    }
    UCHAR major = request->major();
    bool transfer = major == IRP_MJ_READ || major == IRP_MJ_WRITE;
    if (transfer && request->TransferLength() == 0 && !config_.AllowZeroLengthRequests) {
        request->Complete(STATUS_SUCCESS, 0, "the framework");
        return STATUS_SUCCESS;
    }
    if (!HasCallbackFor(major)) {
        request->Complete(STATUS_INVALID_DEVICE_REQUEST, 0, "the framework");
        return STATUS_SUCCESS;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (current_ != nullptr || !waiting_.empty()) {
        // Presented only once the ones before it are completed.
        io::NoteQueuedBehind(request->irp());
    }
    waiting_.push_back(request);
    presentation::CountWaiting(1);
    PresentWhileDue(lock);
    return STATUS_SUCCESS;
}

void IoQueue::OnRequestCompleted(const Request& request)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ == &request) {
        current_ = nullptr;
        settled_.notify_all();
        PresentWhileDue(lock);
        return;
    }
    // Completed before it was presented (from the caller's context): it
    // must not be presented any more.
    std::size_t erased = std::erase_if(waiting_, [&request](const std::shared_ptr<Request>& waiting) {
        return waiting.get() == &request;
    });
    presentation::CountWaiting(-static_cast<std::ptrdiff_t>(erased));
}

bool IoQueue::DueForPresentation() const
{
    return !closed_ && current_ == nullptr && !waiting_.empty();
}

void IoQueue::PresentWhileDue(std::unique_lock<std::mutex>& lock)
{
    if (presenting_ || !DueForPresentation()) {
        // The thread presenting now (perhaps this one, in a callback that
        // completed its request) takes the next request once its callback
        // has returned.
        return;
    }
    presenting_ = true;
    presenter_ = std::this_thread::get_id();
    presentation::BeginPresenting();
    while (DueForPresentation()) {
        std::shared_ptr<Request> request = std::move(waiting_.front());
        waiting_.pop_front();
        presentation::CountWaiting(-1);
        current_ = request.get();
        lock.unlock();
        Present(request);
        request.reset();
        lock.lock();
    }
    presenting_ = false;
    presenter_ = std::thread::id();
    presentation::EndPresenting();
    settled_.notify_all();
}

void IoQueue::Present(const std::shared_ptr<Request>& request)
{
    // The sender's thread may be at PASSIVE_LEVEL, a completing work item
    // too; callbacks run at DISPATCH_LEVEL whoever calls them.
    IrqlScope dispatch(std::max<KIRQL>(CurrentIrql(), DISPATCH_LEVEL));
    auto queue = static_cast<WDFQUEUE>(handle());
    auto handle = static_cast<WDFREQUEST>(request->handle());
    const IO_STACK_LOCATION& stack = request->stack();
    switch (stack.MajorFunction) {
    case IRP_MJ_READ:
        if (config_.EvtIoRead != nullptr) {
            config_.EvtIoRead(queue, handle, stack.Parameters.Read.Length);
            return;
        }
        break;
    case IRP_MJ_WRITE:
        if (config_.EvtIoWrite != nullptr) {
            config_.EvtIoWrite(queue, handle, stack.Parameters.Write.Length);
            return;
        }
        break;
    case IRP_MJ_DEVICE_CONTROL:
        if (config_.EvtIoDeviceControl != nullptr) {
            const auto& control = stack.Parameters.DeviceIoControl;
            config_.EvtIoDeviceControl(queue, handle, control.OutputBufferLength, control.InputBufferLength,
                                       control.IoControlCode);
            return;
        }
        break;
    default: break;
    }
    config_.EvtIoDefault(queue, handle);
}

void IoQueue::Quiesce()
{
    // New requests find no default queue from here on.
    device_->ClearDefaultQueue(this);
    std::deque<std::shared_ptr<Request>> cancelled;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        cancelled = std::exchange(waiting_, {});
        presentation::CountWaiting(-static_cast<std::ptrdiff_t>(cancelled.size()));
    }
    for (const std::shared_ptr<Request>& request : cancelled) {
        request->Complete(STATUS_CANCELLED, 0, "WdfObjectDelete");
    }
    // The framework deletes a queue only once the requests it delivered to
    // the driver have been completed (it purges the queue synchronously
    // first): a driver that deletes a queue while it holds one of its
    // requests waits here until it completes it elsewhere. Inside the
    // queue's own callback, that callback and its request are the caller's.
    std::unique_lock<std::mutex> lock(mutex_);
    if (presenting_ && presenter_ == std::this_thread::get_id()) {
        return;
    }
    settled_.wait(lock, [this] { return !presenting_ && current_ == nullptr; });
}

}  // namespace host::kmdf

namespace host::kmdf::presentation {
namespace {

// Each on a cache line of its own: every request of every disk counts here.
alignas(64) std::atomic<std::size_t> waiting{0};
alignas(64) std::atomic<unsigned> presenting{0};
// Threads in WaitUntilIdle: the end of a presentation wakes nobody otherwise
// (a wake-up call costs a system call even when nobody sleeps on the word
// itself, whenever another word's sleeper shares its wait bucket).
alignas(64) std::atomic<unsigned> idleWaiters{0};

}  // namespace

void CountWaiting(std::ptrdiff_t change)
{
    waiting.fetch_add(static_cast<std::size_t>(change), std::memory_order_relaxed);
}

std::size_t WaitingCount()
{
    return waiting.load(std::memory_order_relaxed);
}

void BeginPresenting()
{
    presenting.fetch_add(1, std::memory_order_acq_rel);
}

void EndPresenting()
{
    // Sequentially consistent, as in WaitUntilIdle: either this thread
    // sees the waiter or the waiter sees the count fall.
    if (presenting.fetch_sub(1) == 1 && idleWaiters.load() != 0) {
        presenting.notify_all();
    }
}

void WaitUntilIdle()
{
    idleWaiters.fetch_add(1);
    for (unsigned now = presenting.load(); now != 0; now = presenting.load()) {
        presenting.wait(now);
    }
    idleWaiters.fetch_sub(1);
}

}  // namespace host::kmdf::presentation

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                     PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    const char* routine = "WdfIoQueueCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    if (Queue != nullptr) {
        *Queue = nullptr;
    }
    auto device = ObjectTable::Instance().Get<host::kmdf::Device>(Device, ObjectKind::Device, routine);
    if (Config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->DispatchType != WdfIoQueueDispatchSequential) {
        host::Unsupported(routine, "a dispatch type other than WdfIoQueueDispatchSequential");
    }
    if (!Config->DefaultQueue) {
        host::Unsupported(routine, "a queue that is not its device's default queue");
    }
    // A control device has no power states to manage.
    if (Config->PowerManaged == WdfTrue) {
        host::Unsupported(routine, "a power-managed queue");
    }
    if (Config->EvtIoInternalDeviceControl != nullptr || Config->EvtIoStop != nullptr ||
        Config->EvtIoResume != nullptr || Config->EvtIoCanceledOnQueue != nullptr) {
        host::Unsupported(routine, "internal device control, stop, resume or cancel callbacks");
    }
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(QueueAttributes, ObjectKind::Queue, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (settings.parent != nullptr && settings.parent != Device) {
        host::Unsupported(routine, "a queue whose parent is not its device");
    }

    auto queue = std::make_shared<host::kmdf::IoQueue>(device, *Config);
    if (!settings.context.empty()) {
        void* memory = nullptr;
        queue->contexts().Add(settings.context, &memory);
    }
    if (!ObjectTable::Instance().Insert(queue, device.get())) {
        return STATUS_DELETE_PENDING;
    }
    if (!device->SetDefaultQueue(queue)) {
        // Divergence: the real framework answers a second default queue
        // with a status of its own; the host uses the general one.
        host::kmdf::DeleteObjectTree(queue);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Queue != nullptr) {
        *Queue = static_cast<WDFQUEUE>(queue->handle());
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfIoQueueGetDevice");
    // Cannot fail on the platform: counted only.
    host::fault::Observe("WdfIoQueueGetDevice");
    auto queue = ObjectTable::Instance().Get<host::kmdf::IoQueue>(Queue, ObjectKind::Queue, "WdfIoQueueGetDevice");
    return static_cast<WDFDEVICE>(queue->device().handle());
}
