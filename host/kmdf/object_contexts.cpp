// An object's typed contexts and the object attributes that describe them.
#include "host/kmdf/object.h"

#include <cstring>
#include <new>

#include "host/ke/bugcheck.h"
#include "host/pool/secret_scan.h"

namespace host::kmdf {
namespace {

// The platform aligns pool memory, and so every context, to 16 bytes on x64.
constexpr std::align_val_t kContextAlignment{16};

}  // namespace

PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueTypeOf(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    if (type == nullptr || type->UniqueType == nullptr) {
        return type;
    }
    return type->UniqueType;
}

void ObjectContexts::AlignedFree::operator()(std::byte* p) const
{
    // The framework's contexts are pool memory on the platform.
    if (pool::SecretScanArmed()) {
        pool::ScanReleased(p, size, "a framework object's context");
    }
    ::operator delete[](p, kContextAlignment);
}

NTSTATUS ObjectContexts::Add(const ContextLayout& layout, void** memory)
{
    std::unique_ptr<std::byte[], AlignedFree> block;
    if (layout.type != nullptr) {
        std::size_t size = layout.size == 0 ? 1 : layout.size;
        block = std::unique_ptr<std::byte[], AlignedFree>(static_cast<std::byte*>(
                                                              ::operator new[](size, kContextAlignment)),
                                                          AlignedFree{size});
        std::memset(block.get(), 0, size);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (layout.type != nullptr) {
        for (const Entry& entry : entries_) {
            if (entry.type == layout.type) {
                *memory = entry.memory.get();
                return STATUS_OBJECT_NAME_EXISTS;
            }
        }
    }
    *memory = block.get();
    entries_.push_back(Entry{layout.type, std::move(block), layout.cleanup, layout.destroy});
    return STATUS_SUCCESS;
}

void* ObjectContexts::Find(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = UniqueTypeOf(type);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const Entry& entry : entries_) {
        if (entry.type != nullptr && entry.type == unique) {
            return entry.memory.get();
        }
    }
    return nullptr;
}

void ObjectContexts::RunCleanup(WDFOBJECT handle)
{
    std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> callbacks;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cleanedUp_) {
            return;
        }
        cleanedUp_ = true;
        for (const Entry& entry : entries_) {
            if (entry.cleanup != nullptr) {
                callbacks.push_back(entry.cleanup);
            }
        }
    }
    // Without the lock: a callback may look up the object's contexts.
    for (PFN_WDF_OBJECT_CONTEXT_CLEANUP callback : callbacks) {
        callback(handle);
    }
}

void ObjectContexts::RunDestroy(WDFOBJECT handle)
{
    std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> callbacks;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (destroyed_) {
            return;
        }
        destroyed_ = true;
        for (const Entry& entry : entries_) {
            if (entry.destroy != nullptr) {
                callbacks.push_back(entry.destroy);
            }
        }
    }
    for (PFN_WDF_OBJECT_CONTEXT_DESTROY callback : callbacks) {
        callback(handle);
    }
}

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

NTSTATUS ReadObjectAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, ObjectKind kind, const char* routine,
                              ObjectSettings* settings)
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
    case WdfExecutionLevelPassive: Unsupported(routine, "WdfExecutionLevelPassive (callbacks at PASSIVE_LEVEL)");
    default: return STATUS_INVALID_PARAMETER;
    }

    switch (attributes->SynchronizationScope) {
    case WdfSynchronizationScopeInheritFromParent:
    case WdfSynchronizationScopeNone: break;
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
    case WdfSynchronizationScopeDevice: Unsupported(routine, "WdfSynchronizationScopeDevice");
    default: return STATUS_INVALID_PARAMETER;
    }

    settings->parent = attributes->ParentObject;
    return ReadContextLayout(*attributes, &settings->context);
}

}  // namespace host::kmdf
