// The daemon's stop with open disks: before its clients go and its disks
// are unmounted, the supervisors of `marovel open` behind the disks'
// holders are asked to close (SIGTERM), so that each file system is
// unmounted and flushed through the daemon while it still serves. The
// daemon keeps serving until they have gone or its stop time has passed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cli/daemon/daemon_log.h"
#include "cli/serving/serving_hub.h"

namespace marovel::daemon {

struct AskedSupervisor {
    pid_t pid = 0;
    uint64_t startTime = 0;   // so a reused pid is not waited for
    std::string description;  // "pid 123 (marovel open disk.img /home/ann/disk)"
};

// Sends each supervisor SIGTERM once, and says so in the log.
std::vector<AskedSupervisor> AskOpenDisksToClose(serving::ServingHub& hub, DaemonLog& log);

// Those still running.
std::vector<AskedSupervisor> StillRunning(const std::vector<AskedSupervisor>& asked);

}  // namespace marovel::daemon
