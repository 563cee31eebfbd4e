// The framework work item and its routines: created at PASSIVE_LEVEL,
// enqueued and asked for their parent at up to DISPATCH_LEVEL.
#include "host/kmdf/work_item.h"

#include <memory>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"
#include "host/ke/system_workers.h"
#include "host/kmdf/object.h"
#include "host/kmdf/support.h"

namespace host::kmdf {

WorkItem::WorkItem(PFN_WDF_WORKITEM callback) : Object(ObjectKind::WorkItem), callback_(callback) {}

void WorkItem::Enqueue()
{
    std::lock_guard<std::mutex> guard(mutex_);
    switch (state_) {
    case State::Idle: QueueToWorker(); break;
    case State::Queued: break;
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
            BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, "a work item returned at IRQL " + DescribeIrql(CurrentIrql()));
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

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

extern "C" NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                                      WDFWORKITEM* WorkItem)
{
    const char* routine = "WdfWorkItemCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    if (WorkItem == nullptr || Config == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *WorkItem = nullptr;
    if (Config->Size != sizeof(WDF_WORKITEM_CONFIG)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->EvtWorkItemFunc == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(Attributes, ObjectKind::WorkItem, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Divergence: a work item must name its parent; the real framework
    // refuses one without with a status of its own
    // (STATUS_WDF_PARENT_NOT_SPECIFIED) that the host does not define.
    if (settings.parent == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<host::kmdf::Object> parent = ObjectTable::Instance().Get(settings.parent, routine);
    if (parent->kind() != ObjectKind::Device) {
        host::Unsupported(routine, "a work item whose parent is not a device");
    }
    // AutomaticSerialization would serialise the callback with the parent's
    // callbacks under the parent's synchronisation scope. The driver's scope
    // is None (the host implements no device-wide scope), so there is
    // nothing to serialise with, and the setting changes nothing here.

    auto workItem = std::make_shared<host::kmdf::WorkItem>(Config->EvtWorkItemFunc);
    if (!settings.context.empty()) {
        void* memory = nullptr;
        workItem->contexts().Add(settings.context, &memory);
    }
    if (!ObjectTable::Instance().Insert(workItem, parent.get())) {
        return STATUS_DELETE_PENDING;
    }
    *WorkItem = static_cast<WDFWORKITEM>(workItem->handle());
    return STATUS_SUCCESS;
}

extern "C" VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemEnqueue");
    host::fault::Observe("WdfWorkItemEnqueue");
    ObjectTable::Instance().Get<host::kmdf::WorkItem>(WorkItem, ObjectKind::WorkItem, "WdfWorkItemEnqueue")->Enqueue();
}

extern "C" WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem)
{
    // The platform allows DISPATCH_LEVEL, and the query cannot fail: counted only.
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemGetParentObject");
    host::fault::Observe("WdfWorkItemGetParentObject");
    ObjectTable& table = ObjectTable::Instance();
    auto workItem = table.Get<host::kmdf::WorkItem>(WorkItem, ObjectKind::WorkItem, "WdfWorkItemGetParentObject");
    return table.ParentOf(*workItem);
}
