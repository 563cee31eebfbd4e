// Other programs the benchmark runs: qemu-io, the daemon, the marovel command.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

// Starts `argv` (searched on the PATH) with the files `opens` names open on
// the given descriptors (0 for reading, others read-write), then the
// descriptors `dups` copies (from, to). posix_spawn, not fork: a forked
// copy of this process would make every page it writes afterwards a
// copy-on-write fault, and the next contender would pay for them.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, int>>& opens,
            const std::vector<std::pair<int, int>>& dups = {});

// Starts `argv` as Spawn does and polls `ready` every 100 ms until it holds:
// a server has no ready signal of its own, what it makes (a socket, a pid
// file, a file it serves) appearing is it. Throws, naming `what` it was to
// do, when the program exits first or when 30 s pass (it is stopped then).
pid_t StartAndWait(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, int>>& opens,
                   const std::function<bool()>& ready, const std::string& what);

// Runs `argv` with standard input from `input` (empty: /dev/null) and its
// output discarded; waits for it. Returns the wall seconds; throws when it
// cannot start or exits non-zero.
double RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// Runs `argv` as RunProgram does and returns its standard output (through
// the file `capture`, which it overwrites).
std::string RunOutput(const std::vector<std::string>& argv, const std::string& capture);

// Runs `argv` as RunProgram does and accounts `bytes` in `requests`
// requests, with the CPU of the program and of `otherPid` (the daemon, or 0).
Measurement TimeProgram(const std::vector<std::string>& argv, uint64_t bytes, uint64_t requests, int otherPid);

// Whether `program` is on the PATH.
bool OnPath(const std::string& program);

// The marovel daemon as a child process on its own socket, stopped with
// SIGTERM at the end.
class DaemonProcess {
public:
    DaemonProcess(const std::string& marovel, const std::string& socket, const std::vector<std::string>& extra);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    int pid() const { return pid_; }
    const std::string& socket() const { return socket_; }

private:
    int pid_ = -1;
    std::string socket_;
};

}  // namespace marovel::bench
