// A connection's identity, from the socket's peer credentials and never
// from anything the client says: root and members of the admin group are
// administrators, everyone else an ordinary user with their own uid, gid
// and groups.
#pragma once

#include <optional>

#include "cli/serving/handle_registry.h"
#include "host/client/client.h"

namespace marovel::daemon {

struct Peer {
    serving::PeerInfo info;
    std::vector<gid_t> groups;
};

// The peer of a connected Unix socket; nothing when the kernel will not say.
std::optional<Peer> ReadPeer(int fd);

host::client::IdentityPtr IdentityOf(const Peer& peer, std::optional<gid_t> adminGroup);

}  // namespace marovel::daemon
