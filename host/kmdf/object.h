// The common part of every framework object: its kind, its handle, its place
// in the object tree and its contexts. Each kind of object derives from it.
//
// Objects are owned by the object table (host/kmdf/object_table.h) from
// creation until their deletion ends; whoever uses one across a call that may
// delete it holds a shared_ptr, so its memory outlives a concurrent deletion.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "kmdf.h"
#include "host/kmdf/object_contexts.h"

namespace host::kmdf {

enum class ObjectKind : unsigned {
    Driver = 1,
    Device,
    Queue,
    Request,
    Memory,
    WorkItem,
    WaitLock,
    FileObject,
};
constexpr unsigned kObjectKindLimit = 9;  // one past the last kind

// "request", "work item", ...
const char* KindName(ObjectKind kind);

class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(ObjectKind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectKind kind() const { return kind_; }
    // Set when the object enters the table; never changes afterwards.
    WDFOBJECT handle() const { return handle_; }
    ObjectContexts& contexts() { return contexts_; }
    // From the moment its deletion (or its parent's) begins.
    bool deleting() const { return deleting_.load(std::memory_order_acquire); }

protected:
    // Deletion, for each object of a deleted tree, children before parents:
    // Quiesce (no callback of the object runs once it returns), then the
    // cleanup callbacks, then Dispose (give back what the object holds in the
    // platform: a device's name and link). The destroy callbacks follow once
    // the whole tree is cleaned up.
    virtual void Quiesce() {}
    virtual void Dispose() {}

private:
    friend class ObjectTable;
    friend void DeleteObjectTree(const std::shared_ptr<Object>& root);

    const ObjectKind kind_;
    WDFOBJECT handle_ = nullptr;
    // The tree; guarded by the object table's lock.
    Object* parent_ = nullptr;
    std::vector<Object*> children_;
    std::atomic<bool> deleting_{false};
    ObjectContexts contexts_;
};

}  // namespace host::kmdf
