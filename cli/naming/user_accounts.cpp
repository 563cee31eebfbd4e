// Account lookups with the reentrant libc calls.
#include "cli/naming/user_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace marovel::naming {

std::string UserName(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing account is no error to getpwuid_r: it returns 0 and leaves found null, so both are
    // tested. The name points into buffer and has to be copied out before returning.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::optional<gid_t> GroupNamed(const std::string& name)
{
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(65536);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->gr_gid;
    }
    // A number names the group directly.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10) {
        // At most nine digits get here, so the value stays within 999999999, which fits gid_t and
        // keeps stoul from throwing. A group whose name is itself a number has already won above.
        return static_cast<gid_t>(std::stoul(name));
    }
    return std::nullopt;
}

std::optional<std::vector<gid_t>> GroupsOfProcess(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        return std::nullopt;
    }
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Groups:", 0) != 0) {
            continue;
        }
        // Skips the seven characters of "Groups:"; the extraction passes over the tab and spaces.
        // "Groups: 4 27" gives {4, 27}, and a line without numbers gives an empty list, which
        // differs from nullopt.
        std::istringstream fields(line.substr(7));
        std::vector<gid_t> groups;
        unsigned long gid = 0;
        while (fields >> gid) {
            groups.push_back(static_cast<gid_t>(gid));
        }
        return groups;
    }
    return std::nullopt;
}

std::vector<gid_t> GroupsOfUser(uid_t uid, gid_t gid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        // Without an account entry there is no name to look up, so the given group stands alone.
        return {gid};
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist returns -1 and stores the needed number in count.
    // A user in 80 groups fails at 64, the vector grows to 80, and the second call fills it.
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
            return {gid};
        }
    }
    // Cuts the unfilled tail, whose zeros would otherwise read as membership of group 0.
    groups.resize(static_cast<size_t>(count));
    return groups;
}

std::vector<gid_t> GroupsOfThisProcess()
{
    // A size of 0 asks only for the number of groups.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) {
        count = getgroups(count, groups.data());
        // The second call may return fewer groups, or -1, which leaves the list empty.
        groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    }
    return groups;
}

}  // namespace marovel::naming
