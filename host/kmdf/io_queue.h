// The framework queue (WDFQUEUE) and the presentation of its requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Device;
class Request;

// The framework queue (WDFQUEUE): a device's sequential default queue. It
// presents one request at a time to the driver's callbacks at
// DISPATCH_LEVEL, and the next one only after the previous one has been
// completed: in the sender's thread when the queue is idle, else in the
// thread that completes the previous request (below).
class IoQueue : public Object {
public:
    IoQueue(std::shared_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config);

    Device& device() const { return *device_; }

    // Takes a request for the queue. Zero-length reads and writes (unless
    // the queue allows them) and requests of a kind it has no callback for
    // are completed here (STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST) and
    // never reach the driver; the others are presented now, in the calling
    // thread, when the queue is idle, or wait their turn. Returns
    // STATUS_SUCCESS when the queue took the request, STATUS_INVALID_DEVICE_STATE
    // when the queue is being deleted (the caller completes the request).
    NTSTATUS Accept(const std::shared_ptr<Request>& request);

    // The request has been completed (from inside its completion): the next
    // one is presented now, in the calling thread, unless another thread is
    // presenting this queue already.
    void OnRequestCompleted(const Request& request);

protected:
    // Stops taking requests and completes the waiting ones with
    // STATUS_CANCELLED, then waits until the request in the driver's hands
    // (if any) has been completed and no callback runs, as the framework's
    // deletion of a queue does (it purges the queue synchronously). A
    // deletion from inside the queue's own callback does not wait for that
    // callback, nor for the request the callback was given.
    void Quiesce() override;

private:
    bool HasCallbackFor(UCHAR major) const;
    // Presents what is due until nothing more is, unless another thread
    // already presents this queue. Lock held on entry and exit; dropped
    // around each callback.
    void PresentWhileDue(std::unique_lock<std::mutex>& lock);
    // Calls the driver's callback for the request, at DISPATCH_LEVEL.
    void Present(const std::shared_ptr<Request>& request);
    // Lock held.
    bool DueForPresentation() const;

    std::shared_ptr<Device> const device_;
    WDF_IO_QUEUE_CONFIG const config_;

    // mutex_ guards the members after it.
    std::mutex mutex_;
    std::condition_variable settled_;  // a presentation loop ended or a presented request completed
    std::deque<std::shared_ptr<Request>> waiting_;
    const Request* current_ = nullptr;  // presented, not yet completed
    bool presenting_ = false;           // a thread runs PresentWhileDue
    std::thread::id presenter_;         // that thread
    bool closed_ = false;               // being deleted
};

// Presentation of queued requests to the driver's queue callbacks, as the
// framework does it: in the thread that sent the request when its queue is
// idle, raised to DISPATCH_LEVEL around the call; otherwise in the thread
// that completes the previous request, from inside WdfRequestComplete[...]
// (so a driver that touches a request or its work item's context after
// completing it sees the next request's state). One thread presents a queue's
// requests at a time: a thread that finds another presenting leaves the
// request to it, and a completion inside a callback never presents
// recursively (the presenting thread's loop takes the next request once the
// callback returns).
//
// What spans queues: how many requests wait and how many queues are being
// presented.
namespace presentation {

// Requests waiting in any queue.
void CountWaiting(std::ptrdiff_t change);
std::size_t WaitingCount();

// A thread begins or ends presenting a queue (it runs the queue's callbacks
// until nothing more is due). A callback may send a request to another
// device whose queue is idle, so one thread's presentations may nest.
void BeginPresenting();
void EndPresenting();

// Waits until no thread presents any queue (tests).
void WaitUntilIdle();

}  // namespace presentation

}  // namespace host::kmdf
