// Bookkeeping of client handles by device.
#include "cli/serving/handle_registry.h"

#include <algorithm>

#include "cli/naming/object_paths.h"

namespace marovel::serving {

using naming::SameName;

// Keeps, under one mutex, the device name behind each open handle of each client, and a count per
// uid that all clients of one user share. Reserve raises that count before an open; Add then
// stores the handle without counting again, while Unreserve gives the place back. Remove and
// EndClient lower the count by the handles they drop, and HoldersOf scans the stored names to tell
// who holds a device.
HandleRegistry::ClientId HandleRegistry::NewClient(const PeerInfo& peer)
{
    std::lock_guard lock(mutex_);
    ClientId id = next_++;
    clients_[id].peer = peer;
    return id;
}

void HandleRegistry::EndClient(ClientId client)
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found != clients_.end()) {
        // Gives back recorded handles, not reservations: Reserve must be settled by Add or
        // Unreserve before this, as both do nothing for a client already erased.
        Uncount(found->second.peer.uid, found->second.handles.size());
        clients_.erase(found);
    }
}

void HandleRegistry::Uncount(uint32_t uid, size_t handles)
{
    auto count = perUser_.find(uid);
    if (count == perUser_.end()) {
        return;
    }
    // Capped so the unsigned count cannot wrap: 3 counted and 5 to drop leaves 0.
    count->second -= std::min(count->second, handles);
    if (count->second == 0) {
        perUser_.erase(count);
    }
}

bool HandleRegistry::Reserve(ClientId client, size_t perUser)
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        return false;
    }
    size_t& count = perUser_[found->second.peer.uid];
    if (count >= perUser) {
        // The lookup by [] made this zero row, which happens when perUser is 0; no empty rows stay
        // behind.
        if (count == 0) {
            perUser_.erase(found->second.peer.uid);
        }
        return false;
    }
    ++count;
    return true;
}

void HandleRegistry::Unreserve(ClientId client)
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found != clients_.end()) {
        Uncount(found->second.peer.uid, 1);
    }
}

void HandleRegistry::Add(ClientId client, uint64_t handle, std::u16string device)
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found != clients_.end()) {
        found->second.handles[handle] = std::move(device);
    }
}

void HandleRegistry::Remove(ClientId client, uint64_t handle)
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    // The count drops only when a handle was really erased, so removing one twice is harmless to
    // it.
    if (found != clients_.end() && found->second.handles.erase(handle) != 0) {
        Uncount(found->second.peer.uid, 1);
    }
}

std::vector<protocol::Holder> HandleRegistry::HoldersOf(std::u16string_view device) const
{
    std::lock_guard lock(mutex_);
    std::vector<protocol::Holder> holders;
    for (const auto& [id, client] : clients_) {
        uint32_t count = 0;
        for (const auto& [handle, name] : client.handles) {
            count += SameName(name, device) ? 1 : 0;
        }
        if (count != 0) {
            holders.push_back(protocol::Holder{client.peer.pid, client.peer.uid, client.peer.user, count});
        }
    }
    return holders;
}

bool HandleRegistry::HoldsAny(ClientId client) const
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    return found != clients_.end() && !found->second.handles.empty();
}

uint32_t HandleRegistry::CountFor(std::u16string_view device) const
{
    // Takes no lock here: HoldersOf locks mutex_, which is not recursive.
    uint32_t total = 0;
    for (const protocol::Holder& holder : HoldersOf(device)) {
        total += holder.handles;
    }
    return total;
}

}  // namespace marovel::serving
