// Other programs the benchmark runs: qemu-io, the daemon, the marovel command.
#pragma once

#include <string>
#include <vector>

namespace marovel::bench {

// Runs `argv` with standard input from `input` (empty: /dev/null) and its
// output discarded; waits for it. Returns the wall seconds; throws when it
// cannot start or exits non-zero.
double RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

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
