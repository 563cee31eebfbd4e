// The object table, the deletion of object trees and the object routines:
// contexts at up to DISPATCH_LEVEL, deletion at PASSIVE_LEVEL (a device's
// deletion deletes WDM objects, a work item's waits for its callback).
#include "host/kmdf/object.h"

#include <memory>
#include <string>
#include <vector>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/support.h"

namespace host::kmdf {
namespace {

// Handles look like the platform's kernel addresses and are not addresses of
// the host's: code that dereferences one faults at once.
constexpr ULONG_PTR kHandleBase = 0xFFFFA00000000000ull;
constexpr ULONG_PTR kBaseMask = 0xFFFFE00000000000ull;
constexpr ULONG_PTR kKindMask = 0xF;

bool LooksLikeHandle(ULONG_PTR value)
{
    return (value & kBaseMask) == kHandleBase && (value & kKindMask) != 0 && (value & kKindMask) < kObjectKindLimit;
}

}  // namespace

const char* KindName(ObjectKind kind)
{
    switch (kind) {
    case ObjectKind::Driver: return "driver";
    case ObjectKind::Device: return "device";
    case ObjectKind::Queue: return "queue";
    case ObjectKind::Request: return "request";
    case ObjectKind::Memory: return "memory";
    case ObjectKind::WorkItem: return "work item";
    case ObjectKind::WaitLock: return "wait lock";
    case ObjectKind::FileObject: return "file object";
    }
    return "object";
}

ObjectTable& ObjectTable::Instance()
{
    // Never destroyed: framework threads may still look objects up while the
    // process exits.
    static ObjectTable* table = new ObjectTable;
    return *table;
}

ObjectTable::Shard& ObjectTable::ShardOf(ULONG_PTR handle) const
{
    return shards_[(handle >> 4) % kShards];
}

bool ObjectTable::Insert(const std::shared_ptr<Object>& object, Object* parent)
{
    ULONG_PTR serial = nextSerial_.fetch_add(1, std::memory_order_relaxed);
    ULONG_PTR value = kHandleBase | (serial << 4) | static_cast<ULONG_PTR>(object->kind());
    Shard& shard = ShardOf(value);
    if (parent == nullptr) {
        object->tree_ = static_cast<unsigned>(serial % kShards);
        object->handle_ = reinterpret_cast<WDFOBJECT>(value);
        std::lock_guard<std::mutex> guard(shard.mutex);
        shard.objects.emplace(value, object);
    } else {
        // Linked and entered under the tree's lock, which the parent's
        // deletion takes to mark it: a child comes in before it or not at all.
        object->tree_ = parent->tree_;
        std::lock_guard<std::mutex> tree(TreeLockOf(*parent));
        if (parent->deleting()) {
            return false;
        }
        object->handle_ = reinterpret_cast<WDFOBJECT>(value);
        object->parent_ = parent;
        object->previousSibling_ = parent->lastChild_;
        (parent->lastChild_ != nullptr ? parent->lastChild_->nextSibling_ : parent->firstChild_) = object.get();
        parent->lastChild_ = object.get();
        std::lock_guard<std::mutex> guard(shard.mutex);
        shard.objects.emplace(value, object);
    }
    counts_[static_cast<unsigned>(object->kind())].fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<Object> ObjectTable::Find(WDFOBJECT handle) const
{
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    const Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.objects.find(value);
    return it == shard.objects.end() ? nullptr : it->second;
}

void ObjectTable::StaleHandle(const void* handle, const char* routine) const
{
    if (handle == nullptr) {
        Violation(routine, "NULL handle");
    }
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (!LooksLikeHandle(value)) {
        Violation(routine, FormatHandle(handle) + " is not a framework handle");
    }
    auto kind = static_cast<ObjectKind>(value & kKindMask);
    std::string what = std::string(KindName(kind)) + " " + FormatHandle(handle);
    what += kind == ObjectKind::Request ? " used after completion" : " used after deletion";
    Violation(routine, what);
}

std::shared_ptr<Object> ObjectTable::Get(WDFOBJECT handle, const char* routine) const
{
    std::shared_ptr<Object> object = Find(handle);
    if (object == nullptr) {
        StaleHandle(handle, routine);
    }
    return object;
}

std::shared_ptr<Object> ObjectTable::GetOfKind(const void* handle, ObjectKind kind, const char* routine) const
{
    std::shared_ptr<Object> object = Get(const_cast<void*>(handle), routine);
    if (object->kind() != kind) {
        Violation(routine, FormatHandle(handle) + " is a " + KindName(object->kind()) + ", not a " + KindName(kind));
    }
    return object;
}

WDFOBJECT ObjectTable::ParentOf(const Object& object) const
{
    std::lock_guard<std::mutex> guard(TreeLockOf(object));
    return object.parent_ == nullptr ? nullptr : object.parent_->handle_;
}

void ObjectTable::CollectPostOrder(Object& object, std::vector<std::shared_ptr<Object>>* out)
{
    object.deleting_.store(true, std::memory_order_release);
    deleting_.fetch_add(1, std::memory_order_relaxed);
    for (Object* child = object.firstChild_; child != nullptr; child = child->nextSibling_) {
        if (!child->deleting()) {
            CollectPostOrder(*child, out);
        }
    }
    // The table holds the object until Remove, so it is shared still.
    out->push_back(object.shared_from_this());
}

void ObjectTable::BeginDeletion(Object& root, std::vector<std::shared_ptr<Object>>* doomed)
{
    std::lock_guard<std::mutex> guard(TreeLockOf(root));
    if (!root.deleting()) {
        CollectPostOrder(root, doomed);
    }
}

void ObjectTable::Unlink(Object& object)
{
    if (Object* parent = object.parent_) {
        (object.previousSibling_ != nullptr ? object.previousSibling_->nextSibling_
                                            : parent->firstChild_) = object.nextSibling_;
        (object.nextSibling_ != nullptr ? object.nextSibling_->previousSibling_
                                        : parent->lastChild_) = object.previousSibling_;
        object.parent_ = nullptr;
        object.previousSibling_ = nullptr;
        object.nextSibling_ = nullptr;
    }
    // A child still listed is being deleted by another thread; it outlives
    // its parent's entry by the little time that takes.
    for (Object* child = object.firstChild_; child != nullptr;) {
        Object* next = child->nextSibling_;
        child->parent_ = nullptr;
        child->previousSibling_ = nullptr;
        child->nextSibling_ = nullptr;
        child = next;
    }
    object.firstChild_ = nullptr;
    object.lastChild_ = nullptr;
}

void ObjectTable::Remove(Object& object)
{
    auto value = reinterpret_cast<ULONG_PTR>(object.handle_);
    std::lock_guard<std::mutex> tree(TreeLockOf(object));
    Unlink(object);
    Shard& shard = ShardOf(value);
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (shard.objects.erase(value) != 0) {
        counts_[static_cast<unsigned>(object.kind())].fetch_sub(1, std::memory_order_relaxed);
        deleting_.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t ObjectTable::Count(ObjectKind kind) const
{
    return counts_[static_cast<unsigned>(kind)].load(std::memory_order_relaxed);
}

std::size_t ObjectTable::Count() const
{
    std::size_t total = 0;
    for (const std::atomic<std::size_t>& count : counts_) {
        total += count.load(std::memory_order_relaxed);
    }
    return total;
}

std::size_t ObjectTable::DeletingCount() const
{
    return deleting_.load(std::memory_order_relaxed);
}

void DeleteObjectTree(const std::shared_ptr<Object>& root)
{
    // The list of a tree's objects is reused: a deletion (a request's, at
    // its completion) allocates nothing in steady state. A deletion from a
    // callback of another takes a list of its own.
    thread_local std::vector<std::vector<std::shared_ptr<Object>>> spareLists;
    std::vector<std::shared_ptr<Object>> doomed;
    if (!spareLists.empty()) {
        doomed = std::move(spareLists.back());
        spareLists.pop_back();
    }
    ObjectTable& table = ObjectTable::Instance();
    table.BeginDeletion(*root, &doomed);
    for (const std::shared_ptr<Object>& object : doomed) {
        object->Quiesce();
        object->contexts().RunCleanup(object->handle());
        object->Dispose();
    }
    for (const std::shared_ptr<Object>& object : doomed) {
        object->contexts().RunDestroy(object->handle());
        table.Remove(*object);
    }
    doomed.clear();
    spareLists.push_back(std::move(doomed));
}

}  // namespace host::kmdf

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

extern "C" NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context)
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
    case ObjectKind::WaitLock: host::kmdf::DeleteObjectTree(object); return;
    default:
        // The framework made them and deletes them itself: the driver
        // object at unload, a request and its memory at completion, a file
        // object at close.
        host::kmdf::Violation(routine, std::string("the driver may not delete a ") +
                                           host::kmdf::KindName(object->kind()) + " (" +
                                           host::kmdf::FormatHandle(Object) + ")");
    }
}
