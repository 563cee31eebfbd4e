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

HandleTable::HandleTable(Owner owner)
    : next_(owner == Owner::System ? kSystemFirstHandle : kProcessFirstHandle)
{
}

HandleTable::~HandleTable()
{
    CloseAll();
}

HandleValue HandleTable::Insert(Ref<Object> object, ACCESS_MASK grantedAccess, ULONG attributes)
{
    object->HandleOpened();
    std::unique_lock guard(lock_);
    HandleValue handle = next_;
    next_ += step_;
    entries_.emplace(handle, HandleEntry{std::move(object), grantedAccess, attributes});
    return handle;
}

NTSTATUS HandleTable::Lookup(HandleValue handle, HandleEntry* entry) const
{
    std::shared_lock guard(lock_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) {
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
        std::unique_lock guard(lock_);
        auto it = entries_.find(handle);
        if (it == entries_.end()) {
            return STATUS_INVALID_HANDLE;
        }
        entry = std::move(it->second);
        entries_.erase(it);
    }
    Closed(std::move(entry));
    return STATUS_SUCCESS;
}

void HandleTable::CloseAll()
{
    std::vector<HandleEntry> closing;
    {
        std::unique_lock guard(lock_);
        closing.reserve(entries_.size());
        for (auto& [handle, entry] : entries_) {
            closing.push_back(std::move(entry));
        }
        entries_.clear();
    }
    for (HandleEntry& entry : closing) {
        Closed(std::move(entry));
    }
}

size_t HandleTable::Count() const
{
    std::shared_lock guard(lock_);
    return entries_.size();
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
