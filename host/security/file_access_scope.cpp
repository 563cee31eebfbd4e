// Host file access with a client's rights. Linux keeps credentials per
// thread in the kernel, but glibc's setgroups (like its setuid family)
// applies a change to every thread of the process; only the raw system calls
// and setfsuid/setfsgid change the calling thread alone. A worker thread that
// impersonates one client must not change what another worker may open, so
// every switch here goes through them.
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "host/security/identity.h"

namespace host::security {
namespace {

// setfsuid and setfsgid report the previous id rather than an error; an id
// of -1 is never valid, so asking for it changes nothing and reports the
// current one.
uid_t ThreadFsuid()
{
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

gid_t ThreadFsgid()
{
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

std::vector<gid_t> ThreadGroups()
{
    long count = syscall(SYS_getgroups, 0, nullptr);
    if (count <= 0) {
        return {};
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = syscall(SYS_getgroups, count, groups.data());
    groups.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return groups;
}

bool SetThreadGroups(const std::vector<gid_t>& groups)
{
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

bool SetThreadFsgid(gid_t gid)
{
    setfsgid(gid);
    return ThreadFsgid() == gid;
}

bool SetThreadFsuid(uid_t uid)
{
    setfsuid(uid);
    return ThreadFsuid() == uid;
}

}  // namespace

FileAccessScope::FileAccessScope(const Identity& identity)
{
    // The system acts with the process's own credentials, which its identity
    // recorded before any thread changed its own. (A SYSTEM scope inside a
    // client's scope goes back to them.)
    const IdentityPtr system = System();
    const Identity& target = identity.IsSystem() ? *system : identity;
    savedFsuid_ = ThreadFsuid();
    savedFsgid_ = ThreadFsgid();
    savedGroups_ = ThreadGroups();
    // The kernel keeps the groups sorted.
    std::vector<gid_t> targetGroups = target.groups;
    std::sort(targetGroups.begin(), targetGroups.end());
    if (target.uid == savedFsuid_ && target.gid == savedFsgid_ && targetGroups == savedGroups_) {
        return;  // already the thread's credentials
    }

    // Groups first: a thread without the privilege is refused here, before
    // anything about it has changed.
    if (!SetThreadGroups(target.groups)) {
        // Not privileged to switch: the thread's rights are the identity's
        // only when the identity is the user the thread already is.
        ok_ = target.uid == savedFsuid_;
        return;
    }
    if (!SetThreadFsgid(target.gid) || !SetThreadFsuid(target.uid)) {
        SetThreadFsuid(savedFsuid_);
        SetThreadFsgid(savedFsgid_);
        SetThreadGroups(savedGroups_);
        ok_ = target.uid == savedFsuid_;
        return;
    }
    switched_ = true;
}

FileAccessScope::~FileAccessScope()
{
    if (!switched_) {
        return;
    }
    // In the reverse order of the switch.
    SetThreadFsuid(savedFsuid_);
    SetThreadFsgid(savedFsgid_);
    SetThreadGroups(savedGroups_);
}

}  // namespace host::security
