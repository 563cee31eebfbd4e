// NBD servers and nbdcopy.
#include "bench/nbd_contender.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/processes.h"

namespace marovel::bench {
namespace {

// Starts `argv` with its output discarded and waits (bounded) until it
// listens on `socket`.
int StartServer(const std::vector<std::string>& argv, const std::string& socket)
{
    pid_t pid = Spawn(argv, {{"/dev/null", 0}, {"/dev/null", 1}, {"/dev/null", 2}});
    // A server has no ready signal of its own: its socket appearing is it.
    for (int i = 0; i < 300; ++i) {
        struct stat st {};
        // The file type is tested too, so an ordinary file at that path does not pass for a
        // listening server.
        if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            return pid;
        }
        int status = 0;
        // WNOHANG returns 0 while the server still runs. A match means that it has ended and is
        // reaped, so there is nothing left to kill.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            throw std::runtime_error(argv[0] + " exited before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // 300 waits of 100 ms make the 30 s. No NbdServer owns the pid yet, so it must be stopped and
    // reaped here.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not listen on " + socket + " within 30 s");
}

// Children are counted because nbdcopy is a child that RunProgram waits for. One request stands
// for 1 MiB, so 64 MiB gives 64.
Measurement Timed(const std::vector<std::string>& command, uint64_t bytes, int otherPid)
{
    Usage before = UsageNow(otherPid, true);
    double seconds = RunProgram(command);
    Usage after = UsageNow(otherPid, true);
    Measurement m;
    m.SetWhole(bytes, bytes >> 20, seconds, after.cpuSeconds - before.cpuSeconds);
    return m;
}

}  // namespace

NbdServer NbdServer::Export(const std::string& marovel, const std::string& daemonSocket, const std::string& drive,
                            const std::string& socket)
{
    return NbdServer(StartServer({marovel, "--socket", daemonSocket, "export", drive, "--unix", socket}, socket),
                     socket);
}

NbdServer NbdServer::QemuLuks(const std::string& image, const std::string& socket, bool direct)
{
    // --persistent keeps the server up after a client leaves, as each round connects anew;
    // --shared=4 admits several connections at once.
    return NbdServer(StartServer({"qemu-nbd", "--persistent", "--shared=4", "--socket", socket, "--object",
                                  "secret,id=bench0,data=marovel-bench", "--cache", direct ? "none" : "writeback",
                                  "--image-opts", "driver=luks,key-secret=bench0,file.filename=" + image},
                                 socket),
                     socket);
}

NbdServer::~NbdServer()
{
    // A moved-from object holds -1 and leaves the server to its new owner.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        unlink(socket_.c_str());
    }
}

Measurement NbdServer::CopyOut(uint64_t bytes, int otherPid) const
{
    return Timed({"nbdcopy", Uri(), "null:"}, bytes, otherPid);
}

Measurement NbdServer::CopyIn(const std::string& source, uint64_t bytes, int otherPid) const
{
    // With --flush the copy ends only after the server has flushed, so the time includes that.
    return Timed({"nbdcopy", "--flush", source, Uri()}, bytes, otherPid);
}

}  // namespace marovel::bench
