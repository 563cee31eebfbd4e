// The identities the host knows, the calling thread's current identity and
// acting as a client for the length of its call.
#include "host/security/identity.h"

#include <unistd.h>

#include <utility>

#include "host/ke/bugcheck.h"
#include "host/security/thread_record.h"

namespace host::security {
namespace {

std::vector<gid_t> ProcessGroups()
{
    int count = getgroups(0, nullptr);
    if (count <= 0) {
        return {};
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    groups.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return groups;
}

IdentityPtr Make(IdentityKind kind, uid_t uid, gid_t gid, std::vector<gid_t> groups, std::string name)
{
    auto identity = std::make_shared<Identity>();
    identity->kind = kind;
    identity->uid = uid;
    identity->gid = gid;
    identity->groups = std::move(groups);
    identity->name = std::move(name);
    return identity;
}

}  // namespace

IdentityPtr System()
{
    // One identity for the whole process, taken from its credentials at the
    // first use (before any thread switches its file-system ids).
    static const IdentityPtr system = Make(IdentityKind::System, geteuid(), getegid(), ProcessGroups(), "SYSTEM");
    return system;
}

IdentityPtr Administrator(uid_t uid, gid_t gid, std::vector<gid_t> groups, std::string name)
{
    return Make(IdentityKind::Administrator, uid, gid, std::move(groups), std::move(name));
}

IdentityPtr User(uid_t uid, gid_t gid, std::vector<gid_t> groups, std::string name)
{
    return Make(IdentityKind::User, uid, gid, std::move(groups), std::move(name));
}

IdentityPtr WithCacheMode(const IdentityPtr& identity, fs::CacheMode mode)
{
    auto copy = std::make_shared<Identity>(*identity);
    copy->cacheMode = mode;
    return copy;
}

LogonId LogonIdOf(const Identity& identity)
{
    constexpr uint32_t kSystemLuid = 0x3E7;
    if (identity.IsSystem()) {
        return LogonId{kSystemLuid, 0};
    }
    return LogonId{static_cast<uint32_t>(identity.uid), 1};
}

IdentityPtr Current()
{
    return ThreadRecord::OfCallingThread().Acting();
}

bool Impersonating()
{
    return ThreadRecord::OfCallingThread().Impersonating();
}

ActAs::ActAs(IdentityPtr identity)
{
    if (!identity) {
        Unsupported("host::security::ActAs", "acting as no identity");
    }
    previous_ = ThreadRecord::OfCallingThread().ReplaceOwn(std::move(identity));
}

ActAs::~ActAs()
{
    ThreadRecord::OfCallingThread().ReplaceOwn(std::move(previous_));
}

}  // namespace host::security
