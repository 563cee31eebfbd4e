// Bookkeeping of client handles by device.
#include "cli/session/handle_registry.h"

#include "cli/session/object_paths.h"

namespace marovel::session {

// Ids are counted up from 1 under the lock, so an ended session's id does not come back. The peer
// is copied in here, and HoldersOf later names the client from that copy.
HandleRegistry::SessionId HandleRegistry::NewSession(const PeerInfo& peer)
{
    std::lock_guard lock(mutex_);
    SessionId id = next_++;
    sessions_[id].peer = peer;
    return id;
}

void HandleRegistry::EndSession(SessionId session)
{
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

// An unknown or ended session is passed over, so a late Add cannot bring its entry back. Adding a
// handle the session already has replaces its device name.
void HandleRegistry::Add(SessionId session, uint64_t handle, std::u16string device)
{
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session);
    if (found != sessions_.end()) {
        found->second.handles[handle] = std::move(device);
    }
}

void HandleRegistry::Remove(SessionId session, uint64_t handle)
{
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session);
    if (found != sessions_.end()) {
        found->second.handles.erase(handle);
    }
}

std::vector<protocol::Holder> HandleRegistry::HoldersOf(std::u16string_view device) const
{
    std::lock_guard lock(mutex_);
    std::vector<protocol::Holder> holders;
    // Two sessions of one process give two holders with the same pid. A session with two handles
    // on the device and one elsewhere gives one holder with count 2.
    for (const auto& [id, session] : sessions_) {
        uint32_t count = 0;
        for (const auto& [handle, name] : session.handles) {
            count += SameName(name, device) ? 1 : 0;
        }
        if (count != 0) {
            holders.push_back(protocol::Holder{session.peer.pid, session.peer.uid, session.peer.user, count});
        }
    }
    return holders;
}

bool HandleRegistry::HoldsAny(SessionId session) const
{
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(session);
    return found != sessions_.end() && !found->second.handles.empty();
}

// Takes no lock itself: HoldersOf locks mutex_, which is not recursive, so locking here too would
// deadlock.
uint32_t HandleRegistry::CountFor(std::u16string_view device) const
{
    uint32_t total = 0;
    for (const protocol::Holder& holder : HoldersOf(device)) {
        total += holder.handles;
    }
    return total;
}

}  // namespace marovel::session
