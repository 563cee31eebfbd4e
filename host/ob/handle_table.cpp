// Handle tables.
#include "host/ob/handle_table.h"

#include <mutex>

namespace host::ob {
namespace {

// Kernel handles have the top bits set on the real platform, so a kernel
// handle is never mistaken for a small process handle value.
constexpr HandleValue kSystemFirstHandle = 0xFFFFFFFF80000004ull;
constexpr HandleValue kProcessFirstHandle = 4;

thread_local HandleTable* currentProcessTable = nullptr;

}  // namespace

HandleTable::HandleTable(Owner owner) : next_(owner == Owner::System ? kSystemFirstHandle : kProcessFirstHandle) {}

HandleTable::~HandleTable()
{
    CloseAll();
}

HandleValue HandleTable::Insert(Ref<Object> object, ACCESS_MASK grantedAccess, ULONG attributes)
{
    object->HandleOpened();
    HandleValue handle = next_.fetch_add(kStep, std::memory_order_relaxed);
    Shard& shard = ShardOf(handle);
    std::unique_lock guard(shard.lock);
    shard.entries.emplace(handle, HandleEntry{std::move(object), grantedAccess, attributes});
    return handle;
}

NTSTATUS HandleTable::Lookup(HandleValue handle, HandleEntry* entry) const
{
    Shard& shard = ShardOf(handle);
    std::shared_lock guard(shard.lock);
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end()) {
        return STATUS_INVALID_HANDLE;
    }
    *entry = it->second;
    return STATUS_SUCCESS;
}

// The handle's object learns of it outside the table's lock: a last close
// sends the cleanup request to the object's driver.
void HandleTable::Closed(HandleEntry entry)
{
    entry.object->HandleClosed();
    entry.object.Reset();
}

NTSTATUS HandleTable::Close(HandleValue handle)
{
    HandleEntry entry;
    {
        Shard& shard = ShardOf(handle);
        std::unique_lock guard(shard.lock);
        auto it = shard.entries.find(handle);
        if (it == shard.entries.end()) {
            return STATUS_INVALID_HANDLE;
        }
        entry = std::move(it->second);
        shard.entries.erase(it);
    }
    Closed(std::move(entry));
    return STATUS_SUCCESS;
}

void HandleTable::CloseAll()
{
    std::vector<HandleEntry> closing;
    for (Shard& shard : shards_) {
        std::unique_lock guard(shard.lock);
        for (auto& [handle, entry] : shard.entries) {
            closing.push_back(std::move(entry));
        }
        shard.entries.clear();
    }
    for (HandleEntry& entry : closing) {
        Closed(std::move(entry));
    }
}

size_t HandleTable::Count() const
{
    size_t count = 0;
    for (const Shard& shard : shards_) {
        std::shared_lock guard(shard.lock);
        count += shard.entries.size();
    }
    return count;
}

std::vector<HandleEntry> HandleTable::Snapshot() const
{
    std::vector<HandleEntry> entries;
    for (const Shard& shard : shards_) {
        std::shared_lock guard(shard.lock);
        for (const auto& [handle, entry] : shard.entries) {
            entries.push_back(entry);
        }
    }
    return entries;
}

HandleTable& SystemHandles()
{
    // Never destroyed: kernel handles the driver still holds at exit stay open.
    static HandleTable* table = new HandleTable(HandleTable::Owner::System);
    return *table;
}

HandleTable* CurrentProcessHandles()
{
    return currentProcessTable;
}

ProcessCallScope::ProcessCallScope(HandleTable* table) : previous_(currentProcessTable)
{
    currentProcessTable = table;
}

ProcessCallScope::~ProcessCallScope()
{
    currentProcessTable = previous_;
}

}  // namespace host::ob
