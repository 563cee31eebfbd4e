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

namespace marovel::serving {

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
    using ClientId = uint64_t;

    ClientId NewClient(const PeerInfo& peer);
    // Forgets the client and every handle it held.
    void EndClient(ClientId client);

    // Room for one more handle of the client's user, taken before the open
    // so that a user's connections together never pass `perUser`: false,
    // and nothing taken, when the user's handles and reservations reach it.
    // An open that succeeds turns it into the handle (Add); one that fails
    // gives it back (Unreserve).
    bool Reserve(ClientId client, size_t perUser);
    void Unreserve(ClientId client);
    void Add(ClientId client, uint64_t handle, std::u16string device);
    void Remove(ClientId client, uint64_t handle);

    // Holders of `device` (a device name), one per client, by pid.
    std::vector<protocol::Holder> HoldersOf(std::u16string_view device) const;
    uint32_t CountFor(std::u16string_view device) const;
    // Whether the client holds any handle at all.
    bool HoldsAny(ClientId client) const;

private:
    struct Client {
        PeerInfo peer;
        std::map<uint64_t, std::u16string> handles;
    };
    mutable std::mutex mutex_;
    void Uncount(uint32_t uid, size_t handles);  // mutex_ held

    std::map<ClientId, Client> clients_;
    std::map<uint32_t, size_t> perUser_;  // handles and reservations, by uid
    ClientId next_ = 1;
};

}  // namespace marovel::serving
