#include "host/kmdf/work_item.h"

#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"
#include "host/ke/system_workers.h"
#include "host/kmdf/violation.h"

namespace host::kmdf {

WorkItem::WorkItem(PFN_WDF_WORKITEM callback) : Object(ObjectKind::WorkItem), callback_(callback) {}

void WorkItem::Enqueue()
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (state_) {
    case State::Idle:
        QueueToWorker();
        break;
    case State::Queued:
        break;
    case State::Running:
        // Divergence: the real platform may start the second run on another
        // worker thread while the first is still returning. The host starts
        // it once the first has returned, in the same thread, one of the
        // orders the real one allows, and keeps each work item's callbacks
        // one at a time.
        again_ = true;
        break;
    }
}

void WorkItem::QueueToWorker()
{
    state_ = State::Queued;
    // The work item keeps itself alive until its run is over; the worker's
    // closure holds a plain pointer, which fits in the closure without an
    // allocation per enqueue.
    keepAlive_ = std::static_pointer_cast<WorkItem>(shared_from_this());
    WorkItem* item = this;
    workers::Queue([item] { item->Run(); });
}

void WorkItem::Run()
{
    std::shared_ptr<WorkItem> self;  // let go of last, after the lock
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        state_ = State::Running;
        runner_ = std::this_thread::get_id();
        again_ = false;
        lock.unlock();
        callback_(static_cast<WDFWORKITEM>(handle()));
        lock.lock();
        runner_ = std::thread::id();
        if (!again_) {
            break;
        }
        // Enqueued while it ran: the next run follows in this same worker
        // thread (one of the orders the platform allows), without a second
        // hand-off. The worker's own check after an item covers the last
        // run; this one covers the runs before it.
        if (CurrentIrql() != PASSIVE_LEVEL) {
            BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL,
                     "a work item returned at IRQL " + DescribeIrql(CurrentIrql()));
        }
    }
    state_ = State::Idle;
    self = std::move(keepAlive_);
    idle_.notify_all();
}

void WorkItem::Quiesce()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == State::Running && runner_ == std::this_thread::get_id()) {
        Violation("WdfObjectDelete", "work item " + FormatHandle(handle()) +
                                         " deleted from its own callback, which its deletion "
                                         "would wait for");
    }
    idle_.wait(lock, [this] { return state_ == State::Idle; });
}

}  // namespace host::kmdf
