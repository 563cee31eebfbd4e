// The table of live framework objects: hands out handles, finds objects by
// handle and keeps the object tree.
//
// A handle is never reused. Its low four bits carry the object's kind, so a
// stale handle still tells what it was: a request used after its completion
// or a queue used after its deletion stops with a message that says so.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/kmdf/object.h"

namespace host::kmdf {

class ObjectTable {
public:
    static ObjectTable& Instance();

    // Gives `object` its handle and puts it under `parent` (NULL: a root).
    // False, and nothing done, when the parent's deletion has begun.
    bool Insert(const std::shared_ptr<Object>& object, Object* parent);

    // The live object of the handle, or NULL.
    std::shared_ptr<Object> Find(WDFOBJECT handle) const;
    // The live object of the handle, any kind; a violation naming `routine`
    // when the handle is NULL, stale or not a framework handle.
    std::shared_ptr<Object> Get(WDFOBJECT handle, const char* routine) const;
    // The same, and of the kind.
    template <class T>
    std::shared_ptr<T> Get(const void* handle, ObjectKind kind, const char* routine) const
    {
        return std::static_pointer_cast<T>(GetOfKind(handle, kind, routine));
    }

    // The parent's handle (NULL for a root).
    WDFOBJECT ParentOf(const Object& object) const;

    // Marks `root` and its descendants as being deleted and returns them,
    // children before parents; empty when `root`'s deletion has already begun.
    std::vector<std::shared_ptr<Object>> BeginDeletion(Object& root);
    // Takes an object whose deletion began out of the table and the tree.
    void Remove(Object& object);

    std::size_t Count(ObjectKind kind) const;
    std::size_t Count() const;
    std::size_t DeletingCount() const;

private:
    ObjectTable() = default;
    std::shared_ptr<Object> GetOfKind(const void* handle, ObjectKind kind, const char* routine) const;
    [[noreturn]] void StaleHandle(const void* handle, const char* routine) const;
    void CollectPostOrder(Object& object, std::vector<std::shared_ptr<Object>>* out);

    mutable std::mutex mutex_;
    std::unordered_map<ULONG_PTR, std::shared_ptr<Object>> objects_;
    ULONG_PTR nextSerial_ = 1;
    std::size_t counts_[kObjectKindLimit] = {};
    std::size_t deleting_ = 0;
};

}  // namespace host::kmdf
