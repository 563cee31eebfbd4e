/*
 * Goes from each mounted disk to the processes holding it, from each holder to the process that
 * owns the disk, and sends that one SIGTERM. The list it returns holds only those the signal
 * reached. StillRunning then filters that list without changing it, so it can be called repeatedly
 * while waiting.
 */
#include "cli/daemon/open_disks_first.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli/open/disk_owner.h"
#include "cli/open/open_state.h"
#include "cli/serving/served_client.h"
#include "host/client/text.h"

namespace marovel::daemon {
namespace {

// The real uid of a process; -1 when unknown.
long UidOf(pid_t pid)
{
    // The first number after "Uid:" is the real uid; the effective, saved and file system uids
    // follow it. If the process has gone, the file does not open, the loop never runs and the
    // result is -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            long uid = -1;
            fields >> uid;
            return uid;
        }
    }
    return -1;
}

}  // namespace

std::vector<AskedSupervisor> AskOpenDisksToClose(serving::ServingHub& hub, DaemonLog& log)
{
    serving::ServedClient system(hub, host::client::System(),
                                 serving::PeerInfo{static_cast<uint32_t>(getpid()), static_cast<uint32_t>(geteuid()),
                                                   static_cast<uint32_t>(getegid()), "SYSTEM"});
    std::vector<AskedSupervisor> asked;
    std::set<pid_t> seen;
    for (const protocol::MountRecord& mount : system.ListMounts()) {
        for (const protocol::Holder& holder : hub.handles.HoldersOf(host::client::FromUtf8(mount.device))) {
            std::optional<open::DiskOwner> owner = open::DiskOwnerOf(static_cast<pid_t>(holder.pid));
            // Only a supervisor of the holder's own user is signalled: the
            // command line is anyone's to write.
            if (!owner || owner->kind != "open" || UidOf(owner->pid) != static_cast<long>(holder.uid) ||
                !seen.insert(owner->pid).second) {
                // The insert is tested last, so a pid is marked as seen only after passing the
                // other checks: one turned down for one holder can still be accepted for another
                // holder whose uid matches.
                continue;
            }
            // The start time is read before the signal, since the process may be gone right after
            // it.
            AskedSupervisor supervisor{owner->pid, open::StartTimeOf(owner->pid),
                                       "pid " + std::to_string(owner->pid) + " (" + owner->commandLine + ")"};
            if (kill(owner->pid, SIGTERM) == 0) {
                log.Line("asking the open disk on " + mount.mountPoint + " to close first: " + supervisor.description);
                asked.push_back(supervisor);
            }
        }
    }
    return asked;
}

std::vector<AskedSupervisor> StillRunning(const std::vector<AskedSupervisor>& asked)
{
    std::vector<AskedSupervisor> running;
    for (const AskedSupervisor& supervisor : asked) {
        // If pid 123 was recorded with start time 5000 and now shows 9000, the number has been
        // reused and the entry is dropped. A recorded 0 identifies no process, so it never counts
        // as running.
        if (open::StartTimeOf(supervisor.pid) == supervisor.startTime && supervisor.startTime != 0) {
            running.push_back(supervisor);
        }
    }
    return running;
}

}  // namespace marovel::daemon
