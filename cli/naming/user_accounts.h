// Host user and group accounts, for naming identities in messages and for
// finding a connection's groups.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace marovel::naming {

// The account name of `uid`, or "uid N" when it has none.
std::string UserName(uid_t uid);

// The id of the group called `name`.
std::optional<gid_t> GroupNamed(const std::string& name);

// The supplementary groups of the running process `pid` (its
// /proc/<pid>/status Groups: line); nothing when that cannot be read.
std::optional<std::vector<gid_t>> GroupsOfProcess(pid_t pid);

// The groups the account database gives `uid` (getgrouplist), with `gid`.
std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid);

// The calling process's own supplementary groups.
std::vector<gid_t> GroupsOfThisProcess();

}  // namespace marovel::naming
