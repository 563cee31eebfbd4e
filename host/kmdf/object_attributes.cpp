#include "host/kmdf/object_attributes.h"

#include "host/ke/bugcheck.h"

namespace host::kmdf {

NTSTATUS ReadContextLayout(const WDF_OBJECT_ATTRIBUTES& attributes, ContextLayout* layout)
{
    *layout = ContextLayout{};
    layout->cleanup = attributes.EvtCleanupCallback;
    layout->destroy = attributes.EvtDestroyCallback;
    if (attributes.ContextTypeInfo == nullptr) {
        return attributes.ContextSizeOverride == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    layout->type = UniqueTypeOf(attributes.ContextTypeInfo);
    layout->size = layout->type->ContextSize;
    if (attributes.ContextSizeOverride != 0) {
        // An override may only make the context larger than its type.
        if (attributes.ContextSizeOverride < layout->size) {
            return STATUS_INVALID_PARAMETER;
        }
        layout->size = attributes.ContextSizeOverride;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadObjectAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, ObjectKind kind,
                              const char* routine, ObjectSettings* settings)
{
    *settings = ObjectSettings{};
    if (attributes == nullptr) {
        return STATUS_SUCCESS;
    }
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }

    switch (attributes->ExecutionLevel) {
    case WdfExecutionLevelInheritFromParent:
    case WdfExecutionLevelDispatch:
        // What the host does anyway: callbacks may run at up to DISPATCH_LEVEL.
        break;
    case WdfExecutionLevelPassive:
        Unsupported(routine, "WdfExecutionLevelPassive (callbacks at PASSIVE_LEVEL)");
    default:
        return STATUS_INVALID_PARAMETER;
    }

    switch (attributes->SynchronizationScope) {
    case WdfSynchronizationScopeInheritFromParent:
    case WdfSynchronizationScopeNone:
        break;
    case WdfSynchronizationScopeQueue:
        // Queue scope serialises the callbacks of each queue; the host has
        // only sequential queues, whose callbacks never overlap anyway.
        // Divergence: on another object the real framework refuses the
        // scope with a status of its own (STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID);
        // the host, which defines no framework statuses, uses the general one.
        if (kind != ObjectKind::Device && kind != ObjectKind::Queue) {
            return STATUS_INVALID_PARAMETER;
        }
        break;
    case WdfSynchronizationScopeDevice:
        Unsupported(routine, "WdfSynchronizationScopeDevice");
    default:
        return STATUS_INVALID_PARAMETER;
    }

    settings->parent = attributes->ParentObject;
    return ReadContextLayout(*attributes, &settings->context);
}

}  // namespace host::kmdf
