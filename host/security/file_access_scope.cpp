// Host file access with a client's rights. Linux keeps credentials per
// thread in the kernel, but glibc's setgroups (like its setuid family)
// applies a change to every thread of the process; only the raw system calls
// and setfsuid/setfsgid change the calling thread alone. A worker thread that
// impersonates one client must not change what another worker may open, so
// every switch here goes through them.
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    if (identity.IsSystem()) {
        return;  // the process's own credentials
    }
    // The system's identity records the process's credentials; take it before
    // this thread's change, so that it never records a client's.
    System();
    savedFsuid_ = ThreadFsuid();
    savedFsgid_ = ThreadFsgid();
    savedGroups_ = ThreadGroups();
    if (identity.uid == savedFsuid_ && identity.gid == savedFsgid_ &&
        identity.groups == savedGroups_) {
        return;  // already the thread's credentials
    }

    // Groups first: setting them needs CAP_SETGID, which stays in effect
    // after the fsuid change, whereas the file capabilities do not.
    if (!SetThreadGroups(identity.groups)) {
        // Not privileged to switch: the process's own rights are the
        // identity's only when the identity is the process's own user.
        ok_ = identity.uid == savedFsuid_;
        return;
    }
    if (!SetThreadFsgid(identity.gid) || !SetThreadFsuid(identity.uid)) {
        SetThreadFsuid(savedFsuid_);
        SetThreadFsgid(savedFsgid_);
        SetThreadGroups(savedGroups_);
        ok_ = identity.uid == savedFsuid_;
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
