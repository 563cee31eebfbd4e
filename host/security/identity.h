// Caller identities. Every client handle carries the identity of the process
// that opened it; the system's own threads act as SYSTEM. A thread acts with
// its own identity unless it impersonates another (SeImpersonateClientEx).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/fs/cache_mode.h"

namespace host::security {

enum class IdentityKind { System, Administrator, User };

struct Identity {
    IdentityKind kind = IdentityKind::User;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    std::string name;
    // A host attribute the token carries, as the platform's tokens carry
    // security attributes: the cache mode of the non-cached opens of host
    // files made with this identity (a driver impersonating the client
    // included); unset, the host's default. The daemon sets it for a mount
    // request, so the image the driver opens for it gets the mount's mode.
    std::optional<fs::CacheMode> cacheMode;

    bool IsSystem() const { return kind == IdentityKind::System; }
    bool IsAdministrator() const { return kind != IdentityKind::User; }  // SYSTEM counts
};
using IdentityPtr = std::shared_ptr<const Identity>;

// The LUID of an identity's logon session (a token's authentication ID).
struct LogonId {
    uint32_t lowPart = 0;
    int32_t highPart = 0;
};
// The system's is SYSTEM_LUID (0x3E7). Every other identity's is {uid, 1}.
// Divergence: on the platform each logon gets a fresh LUID; the host gives a
// uid one logon session for good, so every connection of one user shares its
// DOS devices, and HighPart 1 keeps it apart from the well-known LUIDs
// (0x3E4 to 0x3E7) whatever the uid.
LogonId LogonIdOf(const Identity& identity);

// The system: the host process's own credentials, every right.
IdentityPtr System();
// An administrator (member of BA) with the given host credentials.
IdentityPtr Administrator(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, std::string name = "admin");
// An ordinary user (Everyone, Authenticated users) with the given host credentials.
IdentityPtr User(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}, std::string name = "user");

// `identity` with the cache-mode attribute set to `mode` (a new identity;
// `identity` itself is left as it is).
IdentityPtr WithCacheMode(const IdentityPtr& identity, fs::CacheMode mode);

// The identity the calling thread acts with now: its impersonation, else its
// own (SYSTEM for host threads unless ActAs says otherwise).
IdentityPtr Current();

// TRUE while the calling thread impersonates a client (between
// SeImpersonateClientEx and PsRevertToSelf).
bool Impersonating();

// Makes the calling thread act as `identity` for the scope (a client's call
// entering the I/O manager on the client's thread).
class ActAs {
public:
    explicit ActAs(IdentityPtr identity);
    ~ActAs();
    ActAs(const ActAs&) = delete;
    ActAs& operator=(const ActAs&) = delete;

private:
    IdentityPtr previous_;
};

// Host file access with the identity's rights: while the scope lives, the
// calling thread's fsuid, fsgid and supplementary groups are the identity's,
// so Linux permissions and ACLs decide. SYSTEM keeps the process's own (and
// goes back to them inside a client's scope). Only the calling thread's
// credentials change; other threads keep theirs. Scopes nest.
class FileAccessScope {
public:
    explicit FileAccessScope(const Identity& identity);
    ~FileAccessScope();
    FileAccessScope(const FileAccessScope&) = delete;
    FileAccessScope& operator=(const FileAccessScope&) = delete;
    // False when the credentials could not be taken on (the process is not
    // privileged to switch); the caller then refuses with STATUS_ACCESS_DENIED.
    bool ok() const { return ok_; }

private:
    bool switched_ = false;
    bool ok_ = true;
    // The thread's credentials on entry, put back when the scope ends.
    uid_t savedFsuid_ = 0;
    gid_t savedFsgid_ = 0;
    std::vector<gid_t> savedGroups_;
};

}  // namespace host::security
