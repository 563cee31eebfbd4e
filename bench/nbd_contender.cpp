// NBD servers and nbdcopy.
#include "bench/nbd_contender.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "bench/processes.h"
#include "bench/qemu_contender.h"
#include "bench/transfer_contenders.h"
#include "cli/export/nbdkit_plugin.h"

namespace marovel::bench {
namespace {

// Starts `argv` with its output discarded and waits until it listens on `socket`.
int StartServer(const std::vector<std::string>& argv, const std::string& socket)
{
    // The socket file appearing is the ready signal: stat alone would also accept a plain file at
    // that path, so the type is checked too. All three standard descriptors go to /dev/null, so a
    // server that fails leaves only its exit status in the exception.
    return StartAndWait(
        argv, {{"/dev/null", 0}, {"/dev/null", 1}, {"/dev/null", 2}},
        [&] {
            struct stat st {};
            return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        "listen on " + socket);
}

}  // namespace

NbdServer NbdServer::Export(const std::string& marovel, const std::string& daemonSocket, const std::string& drive,
                            const std::string& socket)
{
    // The pid kept is that of the export command, which the destructor signals; the daemon behind
    // `daemonSocket` is neither started nor stopped here.
    return NbdServer(StartServer({marovel, "--socket", daemonSocket, "export", drive, "--unix", socket}, socket),
                     socket);
}

std::vector<std::string> NbdServer::QemuLuksCommand(const std::string& image, const std::string& socket, bool direct)
{
    // Without --persistent qemu-nbd would exit when its first client leaves, and a second copy
    // would find no server. --shared=8 admits up to eight connections at once.
    return {"qemu-nbd",  "--persistent", "--shared=8",
            "--socket",  socket,         "--object",
            kQemuSecret, "--image-opts", QemuImageOptions(image, true, direct)};
}

NbdServer NbdServer::QemuLuks(const std::string& image, const std::string& socket, bool direct)
{
    return NbdServer(StartServer(QemuLuksCommand(image, socket, direct), socket), socket);
}

// --foreground keeps nbdkit in the process that was spawned, so pid_ stays the server's own pid
// for kill and waitpid.
std::vector<std::string> NbdServer::MemoryCommand(uint64_t bytes, const std::string& socket)
{
    // The export's own thread count: nbdkit's default of 16 threads costs
    // it more per request at depth than the export's nbdkit pays.
    return {"nbdkit",
            "--foreground",
            "--exit-with-parent",
            "--threads",
            std::to_string(exporting::kExportConnections),
            "-U",
            socket,
            "memory",
            "size=" + std::to_string(bytes)};
}

NbdServer NbdServer::Memory(uint64_t bytes, const std::string& socket)
{
    return NbdServer(StartServer(MemoryCommand(bytes, socket), socket), socket);
}

std::vector<std::string> NbdServer::CopyOutCommand() const
{
    return {"nbdcopy", Uri(), "null:"};
}

std::vector<std::string> NbdServer::CopyInCommand(const std::string& source) const
{
    // With --flush the copy ends only after the server has been asked to flush, so that cost falls
    // inside the measured time.
    return {"nbdcopy", "--flush", source, Uri()};
}

NbdServer::~NbdServer()
{
    // A moved-from server holds -1 and skips this, so one object alone stops the process.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // A socket file left behind would make the next StartServer on this path succeed before
        // its server listens.
        unlink(socket_.c_str());
    }
}

// `bytes` never reaches the nbdcopy command, which copies the whole export; it has to be the
// export's size for the rate to be right.
Measurement NbdServer::CopyOut(uint64_t bytes, int otherPid) const
{
    return TimeTransfer(CopyOutCommand(), bytes, otherPid);
}

Measurement NbdServer::CopyIn(const std::string& source, uint64_t bytes, int otherPid) const
{
    return TimeTransfer(CopyInCommand(source), bytes, otherPid);
}

}  // namespace marovel::bench
