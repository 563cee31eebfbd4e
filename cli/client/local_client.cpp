// The in-process client.
#include "cli/client/local_client.h"

#include <unistd.h>

#include "cli/session/user_accounts.h"
#include "host/client/client.h"

namespace marovel::client {

// Runs client calls in this process by handing them to session_, which is built from the host's
// hub, an identity and a peer record. A caller may supply the last two, or let the one-argument
// constructor work them out from the effective user. After construction the calls are plain
// forwards, and their statuses and results come back untouched.
host::client::IdentityPtr IdentityOfThisProcess()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Administrator rights follow from effective uid 0 only; a process started by root that has
    // switched to uid 1000 is an ordinary user.
    if (uid == 0) {
        return host::client::Administrator(uid, gid, session::GroupsOfThisProcess(), session::UserName(uid));
    }
    return host::client::User(uid, gid, session::GroupsOfThisProcess(), session::UserName(uid));
}

session::PeerInfo PeerOfThisProcess()
{
    // The ids must be the effective ones that IdentityOfThisProcess reads, or the session's peer
    // record and its identity could name different users.
    return session::PeerInfo{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(geteuid()),
                             static_cast<uint32_t>(getegid()), session::UserName(geteuid())};
}

LocalClient::LocalClient(LocalHost& host, host::client::IdentityPtr identity, session::PeerInfo peer)
    : session_(host.hub(), std::move(identity), std::move(peer))
{
}

LocalClient::LocalClient(LocalHost& host) : LocalClient(host, IdentityOfThisProcess(), PeerOfThisProcess()) {}

NTSTATUS LocalClient::Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess)
{
    return session_.Open(path, access, handle, shareAccess);
}

NTSTATUS LocalClient::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                      ULONG outputLength, ULONG_PTR* information)
{
    return session_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, information);
}

NTSTATUS LocalClient::Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information)
{
    return session_.Read(handle, offset, buffer, length, information);
}

NTSTATUS LocalClient::Write(Handle handle, uint64_t offset, const void* buffer, ULONG length,
                            ULONG_PTR* information)
{
    return session_.Write(handle, offset, buffer, length, information);
}

NTSTATUS LocalClient::Close(Handle handle)
{
    return session_.Close(handle);
}

NTSTATUS LocalClient::Flush(Handle handle)
{
    return session_.Flush(handle);
}

std::vector<protocol::MountRecord> LocalClient::ListMounts()
{
    return session_.ListMounts();
}

std::vector<protocol::Holder> LocalClient::Holders(std::u16string_view path)
{
    return session_.Holders(path);
}

uint32_t LocalClient::MaxTransfer() const
{
    // A constant, because nothing is negotiated with a host in the same process; callers should
    // split longer transfers at this size.
    return protocol::kMaxTransfer;
}

std::string LocalClient::Describe() const
{
    return "the in-process host";
}

}  // namespace marovel::client
