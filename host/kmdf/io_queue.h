// The framework queue (WDFQUEUE): a device's sequential default queue. It
// presents one request at a time to the driver's callbacks, on the
// framework's presentation thread at DISPATCH_LEVEL, and the next one only
// after the previous one has been completed.
//
// The presentation state of every queue is guarded by the presenter's lock
// (host/kmdf/presenter.h).
#pragma once

#include <deque>
#include <memory>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Device;
class Presenter;
class Request;

class IoQueue : public Object {
public:
    IoQueue(std::shared_ptr<Device> device, const WDF_IO_QUEUE_CONFIG& config);

    Device& device() const { return *device_; }

    // Takes a request for the queue. Zero-length reads and writes (unless
    // the queue allows them) and requests of a kind it has no callback for
    // are completed here (STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST) and
    // never reach the driver; the others wait for presentation. Returns
    // STATUS_SUCCESS when the queue took the request, STATUS_INVALID_DEVICE_STATE
    // when the queue is being deleted (the caller completes the request).
    NTSTATUS Accept(const std::shared_ptr<Request>& request);

    // The request has been completed: the next one may be presented.
    void OnRequestCompleted(const Request& request);

protected:
    // Stops taking requests, completes the waiting ones with
    // STATUS_CANCELLED and waits until a presentation under way has returned
    // (unless the caller is that presentation). A presented request stays
    // the driver's to complete.
    void Quiesce() override;

private:
    friend class Presenter;

    bool HasCallbackFor(UCHAR major) const;
    // Calls the driver's callback for the request. Presentation thread.
    void Present(const std::shared_ptr<Request>& request);
    // Presenter lock held.
    bool DueForPresentation() const;

    std::shared_ptr<Device> const device_;
    WDF_IO_QUEUE_CONFIG const config_;

    // Presenter lock held for these.
    std::deque<std::shared_ptr<Request>> waiting_;
    const Request* current_ = nullptr;  // presented, not yet completed
    bool presenting_ = false;           // its callback is running
    bool ready_ = false;                // in the presenter's ready list
    bool closed_ = false;               // being deleted
};

}  // namespace host::kmdf
