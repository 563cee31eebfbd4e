// The daemon's view of who is connected: the socket's credentials, and who
// among them is an administrator. Runs without root: the identities are
// only formed, never used to open anything.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "cli/daemon/peer_identity.h"

namespace marovel::test {
namespace {

// Root counts as an administrator even when no admin group is given; others need that group,
// either as their primary group or among the additional ones.
TEST(PeerIdentity, RootAndTheAdminGroupAreAdministratorsAndEveryoneElseAnOrdinaryUser)
{
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        // Empty means that no admin group exists; then membership in 27 gives nothing, as the
        // second case shows.
        std::optional<gid_t> adminGroup;
        bool administrator;
    } cases[] = {
        {"root", 0, 0, {}, std::nullopt, true},
        {"an ordinary user, no admin group", 1000, 1000, {27}, std::nullopt, false},
        {"a member of the admin group", 1000, 1000, {4, 27}, 27, true},
        {"the admin group as primary group", 1000, 27, {}, 27, true},
        {"a user outside the admin group", 1000, 1000, {4, 28}, 27, false},
    };
    for (const Case& c : cases) {
        daemon::Peer peer;
        peer.info.uid = c.uid;
        peer.info.gid = c.gid;
        peer.info.user = "someone";
        peer.groups = c.groups;
        host::security::IdentityPtr identity = daemon::IdentityOf(peer, c.adminGroup);
        EXPECT_EQ(c.administrator, identity->IsAdministrator()) << c.what;
        // Even uid 0 does not become the system identity.
        EXPECT_FALSE(identity->IsSystem()) << c.what;
        EXPECT_EQ(c.uid, identity->uid) << c.what;
        EXPECT_EQ(c.gid, identity->gid) << c.what;
        // The list passes through unchanged: with 27 as primary group it stays empty.
        EXPECT_EQ(c.groups, identity->groups) << c.what;
    }
}

TEST(PeerIdentity, ComesFromTheSocketsCredentials)
{
    // This process made both ends, so the peer seen from either is the process itself, and its
    // effective ids are the expected answer.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::optional<daemon::Peer> peer = daemon::ReadPeer(fds[0]);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(geteuid(), peer->info.uid);
    EXPECT_EQ(getegid(), peer->info.gid);
    close(fds[0]);
    close(fds[1]);
    // The number is still in fds, and nothing was opened since that could have taken it over. The
    // failure must come back as an empty optional.
    EXPECT_FALSE(daemon::ReadPeer(fds[0]).has_value()) << "a closed descriptor has no peer";
}

}  // namespace
}  // namespace marovel::test
