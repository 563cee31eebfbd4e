// Which client holds handles on which device, so that a user whose unmount
// waits or fails can be told what holds the volume. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/protocol/messages.h"

namespace marovel::session {

// The process behind a client: the peer of a daemon connection, or the
// in-process caller itself.
struct PeerInfo {
    uint32_t pid = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string user;
};

class HandleRegistry {
public:
    using SessionId = uint64_t;

    SessionId NewSession(const PeerInfo& peer);
    // Forgets the session and every handle it held.
    void EndSession(SessionId session);

    void Add(SessionId session, uint64_t handle, std::u16string device);
    void Remove(SessionId session, uint64_t handle);

    // Holders of `device` (a device name), one per session, by pid.
    std::vector<protocol::Holder> HoldersOf(std::u16string_view device) const;
    uint32_t CountFor(std::u16string_view device) const;
    // Whether the session holds any handle at all.
    bool HoldsAny(SessionId session) const;

private:
    struct Session {
        PeerInfo peer;
        std::map<uint64_t, std::u16string> handles;
    };
    mutable std::mutex mutex_;
    std::map<SessionId, Session> sessions_;
    SessionId next_ = 1;
};

}  // namespace marovel::session
