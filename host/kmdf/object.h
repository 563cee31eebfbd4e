// The common part of every framework object: its contexts, kind, handle
// and place in the object tree; the object table; reading object
// attributes; deleting object trees.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/pool/node_recycler.h"
#include "kmdf.h"

namespace host::kmdf {

// The typed contexts of one framework object and the cleanup and destroy
// callbacks that came with them. A context is zero-filled memory that lives
// exactly as long as its object; it is found by its type's UniqueType, so a
// context declared in one module is found by the accessor of another.
//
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

// The common part of every framework object: its kind, its handle, its place
// in the object tree and its contexts. Each kind of object derives from it.
//
// Objects are owned by the object table (below) from creation until their
// deletion ends; whoever uses one across a call that may delete it holds a
// shared_ptr, so its memory outlives a concurrent deletion.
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
    // Which of the table's tree locks guards this object's links: its tree's
    // root's, fixed when it enters the table.
    unsigned tree_ = 0;
    // The tree, children in the order they came; guarded by that lock.
    Object* parent_ = nullptr;
    Object* firstChild_ = nullptr;
    Object* lastChild_ = nullptr;
    Object* previousSibling_ = nullptr;
    Object* nextSibling_ = nullptr;
    std::atomic<bool> deleting_{false};
    ObjectContexts contexts_;
};

// Reading the object attributes a driver passes when it creates an object.
//
// What the attributes give the object.
struct ObjectSettings {
    ContextLayout context;       // the context and callbacks to give the object
    WDFOBJECT parent = nullptr;  // as the driver named it; the creator checks it
};

// Checks `attributes` (NULL: none) for an object of `kind` and reads them.
// STATUS_INFO_LENGTH_MISMATCH for a record of another size,
// STATUS_INVALID_PARAMETER for values the platform refuses; settings the
// host does not implement (PASSIVE_LEVEL execution, device-wide
// synchronisation) stop as unsupported.
NTSTATUS ReadObjectAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, ObjectKind kind, const char* routine,
                              ObjectSettings* settings);

// The context part alone (WdfObjectAllocateContext, the attributes a device
// keeps for its requests and file objects).
NTSTATUS ReadContextLayout(const WDF_OBJECT_ATTRIBUTES& attributes, ContextLayout* layout);

// The table of live framework objects: hands out handles, finds objects by
// handle and keeps the object tree.
//
// A handle is never reused. Its low four bits carry the object's kind, so a
// stale handle still tells what it was: a request used after its completion
// or a queue used after its deletion stops with a message that says so.
//
// Every request of every disk looks objects up here a dozen times, so
// nothing in it is one lock for all: handles are spread over shards by their
// serial number, each with its own lock, and each tree's links are guarded
// by one of as many tree locks, chosen by the tree's root (a request and its
// memory objects share one, the driver's devices, queues and work items
// another).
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

    // Marks `root` and its descendants as being deleted and appends them to
    // `doomed`, children before parents; nothing when `root`'s deletion has
    // already begun.
    void BeginDeletion(Object& root, std::vector<std::shared_ptr<Object>>* doomed);
    // Takes an object whose deletion began out of the table and the tree.
    void Remove(Object& object);

    std::size_t Count(ObjectKind kind) const;
    std::size_t Count() const;
    std::size_t DeletingCount() const;

private:
    static constexpr unsigned kShards = 64;
    using Entry = std::pair<const ULONG_PTR, std::shared_ptr<Object>>;
    using Map = std::unordered_map<ULONG_PTR, std::shared_ptr<Object>, std::hash<ULONG_PTR>, std::equal_to<ULONG_PTR>,
                                   pool::RecyclingAllocator<Entry>>;
    // One shard of the handles, on a cache line of its own; its map's nodes
    // are recycled, so an object's entry costs no allocation in steady state.
    struct alignas(64) Shard {
        mutable std::mutex mutex;
        pool::NodeRecycler nodes;
        Map objects{64, std::hash<ULONG_PTR>(), std::equal_to<ULONG_PTR>(), pool::RecyclingAllocator<Entry>(&nodes)};
    };
    struct alignas(64) TreeLock {
        mutable std::mutex mutex;
    };

    ObjectTable() = default;
    Shard& ShardOf(ULONG_PTR handle) const;
    std::mutex& TreeLockOf(const Object& object) const { return trees_[object.tree_].mutex; }
    std::shared_ptr<Object> GetOfKind(const void* handle, ObjectKind kind, const char* routine) const;
    [[noreturn]] void StaleHandle(const void* handle, const char* routine) const;
    // Tree lock held.
    void CollectPostOrder(Object& object, std::vector<std::shared_ptr<Object>>* out);
    void Unlink(Object& object);

    mutable Shard shards_[kShards];
    mutable TreeLock trees_[kShards];
    std::atomic<ULONG_PTR> nextSerial_{1};
    std::atomic<std::size_t> counts_[kObjectKindLimit] = {};
    std::atomic<std::size_t> deleting_{0};
};

// Deleting a framework object with its descendants: deletes `root` and
// everything below it, deepest first: each object is quiesced, cleaned up
// (its cleanup callbacks) and disposed; then, the whole tree being cleaned
// up, each one's destroy callbacks run and its handle goes stale. Runs at the
// caller's IRQL; a tree that holds a device or a work item needs
// PASSIVE_LEVEL, which the callers check. Nothing happens when the object's
// deletion has already begun.
void DeleteObjectTree(const std::shared_ptr<Object>& root);

}  // namespace host::kmdf
