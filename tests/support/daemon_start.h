// Starting a real marovel daemon as a child process and waiting until it
// listens, and stopping it: the one way the end-to-end tests and the
// benchmark run a daemon. The daemon is spawned (posix_spawn), so the
// caller may have threads and pays no copy-on-write faults afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace marovel::daemon_start {

// Runs `argv` (the daemon's command line, the program first; "--ready-fd 3"
// is added) with standard input from /dev/null and its output and errors
// into `logPath` (/dev/null when empty), and returns its pid once it has
// written that it listens. If it ends first, or says nothing for a minute,
// it is killed and reaped and std::runtime_error is thrown.
pid_t StartDaemon(std::vector<std::string> argv, const std::string& logPath);

// Sends `signal` to the daemon and reaps it; returns its wait status.
int StopDaemon(pid_t pid, int signal);

}  // namespace marovel::daemon_start
