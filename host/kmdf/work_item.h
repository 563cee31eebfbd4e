// The framework work item (WDFWORKITEM): a callback that runs on a system
// worker thread at PASSIVE_LEVEL each time it is enqueued.
//
// A work item is idle, queued (waiting for a worker) or running. Enqueueing
// a queued one does nothing; enqueueing a running one queues it again once
// the callback returns, so one work item's callbacks never overlap.
// Deleting a work item waits until it is idle: a queued callback runs first,
// a running one returns first.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class WorkItem : public Object {
public:
    explicit WorkItem(PFN_WDF_WORKITEM callback);

    void Enqueue();

protected:
    // Stops for a work item deleted from its own callback, which would wait
    // for itself for ever.
    void Quiesce() override;

private:
    enum class State { Idle, Queued, Running };

    void QueueToWorker();  // mutex held
    void Run();

    PFN_WDF_WORKITEM const callback_;
    std::mutex mutex_;
    std::condition_variable idle_;
    State state_ = State::Idle;
    bool again_ = false;  // enqueued while running
    std::thread::id runner_;
    std::shared_ptr<WorkItem> keepAlive_;  // while queued or running
};

}  // namespace host::kmdf
