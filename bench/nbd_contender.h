// The NBD export as a contender: `marovel export` of a daemon's disk on a
// Unix socket, qemu-nbd serving a LUKS aes-128-cbc-plain64 image, and nbdkit
// serving memory (the NBD transport's own floor), each copied in and out
// with nbdcopy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

class NbdServer {
public:
    // `marovel --socket DAEMON export DRIVE --unix SOCKET`.
    static NbdServer Export(const std::string& marovel, const std::string& daemonSocket, const std::string& drive,
                            const std::string& socket);
    // qemu-nbd on a LUKS image made by QemuImage (`direct`: cache=none).
    static NbdServer QemuLuks(const std::string& image, const std::string& socket, bool direct);
    static std::vector<std::string> QemuLuksCommand(const std::string& image, const std::string& socket, bool direct);
    // nbdkit's memory plugin, a disk of `bytes` in its own memory, as nbdkit
    // serves the export (the plugin aside): what any NBD server pays per
    // request here, the client, nbdkit and the socket, with no storage
    // under it.
    static NbdServer Memory(uint64_t bytes, const std::string& socket);
    static std::vector<std::string> MemoryCommand(uint64_t bytes, const std::string& socket);
    ~NbdServer();
    NbdServer(NbdServer&& other) noexcept : pid_(other.pid_), socket_(std::move(other.socket_)) { other.pid_ = -1; }
    NbdServer(const NbdServer&) = delete;
    NbdServer& operator=(const NbdServer&) = delete;

    // nbdcopy of `bytes` from the export to nowhere, or from `source` into
    // it with --flush; CPU of nbdcopy (and of `otherPid`, the daemon) counted.
    Measurement CopyOut(uint64_t bytes, int otherPid) const;
    Measurement CopyIn(const std::string& source, uint64_t bytes, int otherPid) const;

    std::vector<std::string> CopyOutCommand() const;
    std::vector<std::string> CopyInCommand(const std::string& source) const;
    std::string Uri() const { return "nbd+unix:///?socket=" + socket_; }
    int pid() const { return pid_; }

private:
    NbdServer(int pid, std::string socket) : pid_(pid), socket_(std::move(socket)) {}
    int pid_;
    std::string socket_;
};

}  // namespace marovel::bench
