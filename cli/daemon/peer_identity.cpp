// Peer credentials. SO_PEERCRED gives pid, uid and gid as of connect().
// The supplementary groups come from SO_PEERGROUPS, also fixed at
// connect(); where the kernel lacks it, from the peer's /proc status (the
// process may have changed since, which is why it is only the fallback),
// and last from the account database.
#include "cli/daemon/peer_identity.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "cli/naming/user_accounts.h"

namespace marovel::daemon {
namespace {

std::optional<std::vector<gid_t>> PeerGroups(int fd)
{
#ifdef SO_PEERGROUPS
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) {
            break;
        }
        groups.resize(length / sizeof(gid_t) + 1);
    }
#else
    (void)fd;
#endif
    return std::nullopt;
}

}  // namespace

std::optional<Peer> ReadPeer(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        return std::nullopt;
    }
    Peer peer;
    peer.info.pid = static_cast<uint32_t>(credentials.pid);
    peer.info.uid = credentials.uid;
    peer.info.gid = credentials.gid;
    peer.info.user = naming::UserName(credentials.uid);
    if (auto groups = PeerGroups(fd)) {
        peer.groups = std::move(*groups);
    } else if (auto procGroups = naming::GroupsOfProcess(credentials.pid)) {
        peer.groups = std::move(*procGroups);
    } else {
        peer.groups = naming::GroupsOfUser(credentials.uid, credentials.gid);
    }
    return peer;
}

host::client::IdentityPtr IdentityOf(const Peer& peer, std::optional<gid_t> adminGroup)
{
    bool administrator = peer.info.uid == 0;
    if (adminGroup) {
        administrator = administrator || peer.info.gid == *adminGroup ||
                        std::find(peer.groups.begin(), peer.groups.end(), *adminGroup) != peer.groups.end();
    }
    if (administrator) {
        return host::client::Administrator(peer.info.uid, peer.info.gid, peer.groups, peer.info.user);
    }
    return host::client::User(peer.info.uid, peer.info.gid, peer.groups, peer.info.user);
}

}  // namespace marovel::daemon
