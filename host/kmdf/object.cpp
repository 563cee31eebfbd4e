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

bool ObjectTable::Insert(const std::shared_ptr<Object>& object, Object* parent)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (parent != nullptr && parent->deleting()) {
        return false;
    }
    ULONG_PTR value = kHandleBase | (nextSerial_++ << 4) | static_cast<ULONG_PTR>(object->kind());
    object->handle_ = reinterpret_cast<WDFOBJECT>(value);
    object->parent_ = parent;
    if (parent != nullptr) {
        parent->children_.push_back(object.get());
    }
    objects_.emplace(value, object);
    ++counts_[static_cast<unsigned>(object->kind())];
    return true;
}

std::shared_ptr<Object> ObjectTable::Find(WDFOBJECT handle) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = objects_.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == objects_.end() ? nullptr : it->second;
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
    std::lock_guard<std::mutex> guard(mutex_);
    return object.parent_ == nullptr ? nullptr : object.parent_->handle_;
}

void ObjectTable::CollectPostOrder(Object& object, std::vector<std::shared_ptr<Object>>* out)
{
    object.deleting_.store(true, std::memory_order_release);
    ++deleting_;
    for (Object* child : object.children_) {
        if (!child->deleting()) {
            CollectPostOrder(*child, out);
        }
    }
    out->push_back(objects_.at(reinterpret_cast<ULONG_PTR>(object.handle_)));
}

std::vector<std::shared_ptr<Object>> ObjectTable::BeginDeletion(Object& root)
{
    std::vector<std::shared_ptr<Object>> doomed;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!root.deleting()) {
        CollectPostOrder(root, &doomed);
    }
    return doomed;
}

void ObjectTable::Remove(Object& object)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (object.parent_ != nullptr) {
        auto& siblings = object.parent_->children_;
        std::erase(siblings, &object);
        object.parent_ = nullptr;
    }
    // A child still listed is being deleted by another thread; it outlives
    // its parent's entry by the little time that takes.
    for (Object* child : object.children_) {
        child->parent_ = nullptr;
    }
    object.children_.clear();
    if (objects_.erase(reinterpret_cast<ULONG_PTR>(object.handle_)) != 0) {
        --counts_[static_cast<unsigned>(object.kind())];
        --deleting_;
    }
}

std::size_t ObjectTable::Count(ObjectKind kind) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_[static_cast<unsigned>(kind)];
}

std::size_t ObjectTable::Count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return objects_.size();
}

std::size_t ObjectTable::DeletingCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return deleting_;
}

void DeleteObjectTree(const std::shared_ptr<Object>& root)
{
    ObjectTable& table = ObjectTable::Instance();
    std::vector<std::shared_ptr<Object>> doomed = table.BeginDeletion(*root);
    for (const std::shared_ptr<Object>& object : doomed) {
        object->Quiesce();
        object->contexts().RunCleanup(object->handle());
        object->Dispose();
    }
    for (const std::shared_ptr<Object>& object : doomed) {
        object->contexts().RunDestroy(object->handle());
        table.Remove(*object);
    }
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
