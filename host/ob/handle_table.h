// Handle tables: the system's (every Zw handle) and one per client process.
// A handle holds one reference of its object and the access granted when it
// was opened. Handle values are never reused while the table lives, so a
// stale handle fails with STATUS_INVALID_HANDLE instead of reaching another
// object.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "host/ob/object.h"

namespace host::ob {

using HandleValue = std::uint64_t;

struct HandleEntry {
    Ref<Object> object;
    ACCESS_MASK grantedAccess = 0;
    ULONG attributes = 0;
};

class HandleTable {
public:
    enum class Owner { System, Process };
    explicit HandleTable(Owner owner);
    // Closes what is still open, as a process exit does.
    ~HandleTable();
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // The new handle takes over `object`'s reference.
    HandleValue Insert(Ref<Object> object, ACCESS_MASK grantedAccess, ULONG attributes);
    // STATUS_INVALID_HANDLE when `handle` is not open here; else a new reference.
    NTSTATUS Lookup(HandleValue handle, HandleEntry* entry) const;
    NTSTATUS Close(HandleValue handle);
    void CloseAll();
    size_t Count() const;
    // Every open handle's entry, each with a reference of its object, as the
    // table held them at one moment per shard.
    std::vector<HandleEntry> Snapshot() const;

private:
    static void Closed(HandleEntry entry);

    // Handles are spread over shards by value, so requests on different
    // handles (every disk's image handle lives in the system's table) do not
    // share a lock.
    static constexpr size_t kShards = 16;
    static constexpr HandleValue kStep = 4;
    struct alignas(64) Shard {
        mutable std::shared_mutex lock;
        std::unordered_map<HandleValue, HandleEntry> entries;
    };
    Shard& ShardOf(HandleValue handle) const { return shards_[(handle / kStep) % kShards]; }

    mutable Shard shards_[kShards];
    std::atomic<HandleValue> next_;
};

// The system's handle table: every kernel handle, OBJ_KERNEL_HANDLE or not,
// because the driver uses its handles only in system threads.
HandleTable& SystemHandles();

// The handle table of the client process whose call the thread is running,
// or nullptr outside such a call.
HandleTable* CurrentProcessHandles();

// Marks the calling thread as running a call of the process owning `table`.
class ProcessCallScope {
public:
    explicit ProcessCallScope(HandleTable* table);
    ~ProcessCallScope();
    ProcessCallScope(const ProcessCallScope&) = delete;
    ProcessCallScope& operator=(const ProcessCallScope&) = delete;

private:
    HandleTable* previous_;
};

}  // namespace host::ob
