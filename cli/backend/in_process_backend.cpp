// The in-process client.
#include "cli/backend/in_process_backend.h"

#include <unistd.h>

#include "cli/naming/user_accounts.h"
#include "host/client/client.h"

namespace marovel::backend {

// Serves a command's driver requests inside this process. The backend keeps one served client,
// built on the host's hub, and passes opens, transfers, control codes and listings straight to it,
// returning its results unchanged. That client needs an identity and a peer record; by default
// both come from the process's effective ids, where uid 0 yields an administrator and any other
// uid a user. A handle filled in by Open is what the later calls take, up to Close.
host::client::IdentityPtr IdentityOfThisProcess()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        return host::client::Administrator(uid, gid, naming::GroupsOfThisProcess(), naming::UserName(uid));
    }
    return host::client::User(uid, gid, naming::GroupsOfThisProcess(), naming::UserName(uid));
}

// Reads the effective ids, as the identity does, so that both describe the same user even where
// the real ids differ.
serving::PeerInfo PeerOfThisProcess()
{
    return serving::PeerInfo{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(geteuid()),
                             static_cast<uint32_t>(getegid()), naming::UserName(geteuid())};
}

// Takes identity and peer separately, so a caller can act as a user other than the one running the
// process.
InProcessBackend::InProcessBackend(InProcessHost& host, host::client::IdentityPtr identity, serving::PeerInfo peer)
    : served_(host.hub(), std::move(identity), std::move(peer))
{
}

InProcessBackend::InProcessBackend(InProcessHost& host)
    : InProcessBackend(host, IdentityOfThisProcess(), PeerOfThisProcess())
{
}

NTSTATUS InProcessBackend::Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess)
{
    return served_.Open(path, access, handle, shareAccess);
}

NTSTATUS InProcessBackend::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength,
                                           void* output, ULONG outputLength, ULONG_PTR* information)
{
    return served_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, information);
}

// Ends in the same served call as DeviceIoControl; the cache mode and key source travel as extra
// arguments beside the input buffer, not inside it.
NTSTATUS InProcessBackend::MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                        ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                                        protocol::KeySource keySource)
{
    return served_.DeviceIoControl(handle, code, input, inputLength, output, outputLength, information, cacheMode,
                                   keySource);
}

NTSTATUS InProcessBackend::Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information)
{
    return served_.Read(handle, offset, buffer, length, information);
}

NTSTATUS InProcessBackend::Write(Handle handle, uint64_t offset, const void* buffer, ULONG length,
                                 ULONG_PTR* information)
{
    return served_.Write(handle, offset, buffer, length, information);
}

NTSTATUS InProcessBackend::Close(Handle handle)
{
    return served_.Close(handle);
}

NTSTATUS InProcessBackend::Flush(Handle handle)
{
    return served_.Flush(handle);
}

std::vector<protocol::MountRecord> InProcessBackend::ListMounts()
{
    return served_.ListMounts();
}

std::vector<protocol::Holder> InProcessBackend::Holders(std::u16string_view path)
{
    return served_.Holders(path);
}

// A protocol constant, so no request is made to learn it.
uint32_t InProcessBackend::MaxTransfer() const
{
    return protocol::kMaxTransfer;
}

std::string InProcessBackend::Describe() const
{
    return "the in-process host";
}

}  // namespace marovel::backend
