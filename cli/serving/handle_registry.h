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
    std::map<ClientId, Client> clients_;
    ClientId next_ = 1;
};

}  // namespace marovel::serving
