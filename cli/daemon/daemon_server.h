// The host daemon: one process with the driver loaded, serving clients on a
// Unix socket until SIGTERM or SIGINT. Then it stops taking connections,
// lets each connection finish the request in progress and closes it (its
// handles close with it), unmounts every disk it can, reports those it
// cannot, and exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "cli/serving/serving_limits.h"

namespace marovel::daemon {

struct DaemonOptions {
    std::string socketPath;
    std::optional<gid_t> adminGroup;
    double clockSpeedup = 1.0;  // tests only
    // Image files through the page cache, made durable at every flush,
    // unmount and close (host/fs/host_fd.h); else O_DIRECT.
    bool writebackCache = false;
    int readyFd = -1;  // written "ready\n" and closed once the socket listens
    // One user may hold only a share of the connections, so that nobody
    // can lock the others out by opening many and sending nothing.
    size_t maxConnections = 128;
    size_t maxConnectionsPerUser = 16;
    // Of maxConnections, how many ordinary users may not take: an
    // administrator can still get in when ordinary users fill the rest.
    size_t connectionsForAdministrators = 8;
    // What one user may hold of mounts, drive letters and handles.
    serving::ServingLimits limits = serving::kDaemonLimits;
    // A connection that holds no handles and sends nothing for this long is
    // closed; one that holds handles is kept, idle or not.
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
};

// Runs the daemon; returns the process's exit status: 0 when every disk
// was unmounted, 1 when some could not be or the daemon could not start.
int RunDaemon(const DaemonOptions& options, std::ostream& log);

}  // namespace marovel::daemon
