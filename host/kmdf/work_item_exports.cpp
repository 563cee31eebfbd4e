// Work items: created at PASSIVE_LEVEL, enqueued and asked for their parent
// at up to DISPATCH_LEVEL.
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/object_attributes.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/work_item.h"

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
    ObjectTable::Instance()
        .Get<host::kmdf::WorkItem>(WorkItem, ObjectKind::WorkItem, "WdfWorkItemEnqueue")
        ->Enqueue();
}

extern "C" WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem)
{
    // The platform allows DISPATCH_LEVEL, and the query cannot fail: counted only.
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWorkItemGetParentObject");
    host::fault::Observe("WdfWorkItemGetParentObject");
    ObjectTable& table = ObjectTable::Instance();
    auto workItem =
        table.Get<host::kmdf::WorkItem>(WorkItem, ObjectKind::WorkItem, "WdfWorkItemGetParentObject");
    return table.ParentOf(*workItem);
}
