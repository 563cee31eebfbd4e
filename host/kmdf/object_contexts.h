// The typed contexts of one framework object and the cleanup and destroy
// callbacks that came with them. A context is zero-filled memory that lives
// exactly as long as its object; it is found by its type's UniqueType, so a
// context declared in one module is found by the accessor of another.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kmdf.h"

namespace host::kmdf {

// One context (type NULL: callbacks only) with its callbacks, as object
// attributes describe it.
struct ContextLayout {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = nullptr;  // the type's UniqueType
    std::size_t size = 0;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;

    bool empty() const { return type == nullptr && cleanup == nullptr && destroy == nullptr; }
};

// The identity two type records of one context type share.
PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueTypeOf(PCWDF_OBJECT_CONTEXT_TYPE_INFO type);

class ObjectContexts {
public:
    ObjectContexts() = default;
    ObjectContexts(const ObjectContexts&) = delete;
    ObjectContexts& operator=(const ObjectContexts&) = delete;

    // Adds the context, zero-filled; *memory is its memory (NULL for
    // callbacks only). STATUS_OBJECT_NAME_EXISTS, with *memory the context
    // already there, when the object has one of that type.
    NTSTATUS Add(const ContextLayout& layout, void** memory);
    // The context of the type, or NULL.
    void* Find(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const;

    // Call the callbacks in the order the contexts were added; each runs once.
    void RunCleanup(WDFOBJECT handle);
    void RunDestroy(WDFOBJECT handle);

private:
    struct AlignedFree {
        std::size_t size;  // for the secret scan
        void operator()(std::byte* p) const;
    };
    struct Entry {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        std::unique_ptr<std::byte[], AlignedFree> memory;
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    bool cleanedUp_ = false;
    bool destroyed_ = false;
};

}  // namespace host::kmdf
