// Object routines: contexts at up to DISPATCH_LEVEL, deletion at
// PASSIVE_LEVEL (a device's deletion deletes WDM objects, a work item's
// waits for its callback).
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/object_attributes.h"
#include "host/kmdf/object_deletion.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/violation.h"

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    const char* routine = "WdfObjectGetTypedContextWorker";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    // The lookup cannot fail on the platform (an object without the
    // context gives NULL, which a fault would only imitate): counted only.
    host::fault::Observe(routine);
    std::shared_ptr<host::kmdf::Object> object = ObjectTable::Instance().Get(Handle, routine);
    if (TypeInfo == nullptr) {
        host::kmdf::Violation(routine, "no context type information");
    }
    return object->contexts().Find(TypeInfo);
}

extern "C" NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                             PVOID* Context)
{
    const char* routine = "WdfObjectAllocateContext";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Object> object = ObjectTable::Instance().Get(Handle, routine);
    if (ContextAttributes == nullptr || Context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Context = nullptr;
    if (ContextAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Only a context type (and its callbacks) may be given here.
    if (ContextAttributes->ContextTypeInfo == nullptr || ContextAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    host::kmdf::ContextLayout layout;
    status = host::kmdf::ReadContextLayout(*ContextAttributes, &layout);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // STATUS_OBJECT_NAME_EXISTS, with the context already there, for a type
    // the object has.
    return object->contexts().Add(layout, Context);
}

extern "C" VOID WdfObjectDelete(WDFOBJECT Object)
{
    const char* routine = "WdfObjectDelete";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    host::fault::Observe(routine);
    std::shared_ptr<host::kmdf::Object> object = ObjectTable::Instance().Get(Object, routine);
    switch (object->kind()) {
    case ObjectKind::Device:
    case ObjectKind::Queue:
    case ObjectKind::WorkItem:
    case ObjectKind::WaitLock:
        host::kmdf::DeleteObjectTree(object);
        return;
    default:
        // The framework made them and deletes them itself: the driver
        // object at unload, a request and its memory at completion, a file
        // object at close.
        host::kmdf::Violation(routine, std::string("the driver may not delete a ") +
                                           host::kmdf::KindName(object->kind()) + " (" +
                                           host::kmdf::FormatHandle(Object) + ")");
    }
}
