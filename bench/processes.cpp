// Child processes.
#include "bench/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/daemon_start.h"

namespace marovel::bench {
namespace {

// The pointers borrow the strings of `argv`, which must stay alive and unchanged while the result
// is in use. The cast only satisfies the char* array that posix_spawnp takes.
std::vector<char*> Arguments(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    // The null pointer marks the end of the argument list.
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, int>>& opens,
            const std::vector<std::pair<int, int>>& dups)
{
    std::vector<char*> arguments = Arguments(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so a dup can copy a descriptor opened here:
    // opens {log, 1} with dups {1, 2} sends both outputs to one file. There is no O_CREAT, so
    // every path must exist already.
    for (const auto& [path, fd] : opens) {
        posix_spawn_file_actions_addopen(&actions, fd, path.c_str(), fd == 0 ? O_RDONLY : O_RDWR, 0);
    }
    for (const auto& [from, to] : dups) {
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(error) below.
    int error = posix_spawnp(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

pid_t StartAndWait(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, int>>& opens,
                   const std::function<bool()>& ready, const std::string& what)
{
    pid_t pid = Spawn(argv, opens);
    // 300 rounds of 100 ms give the 30 s of the message, plus whatever time `ready` itself takes.
    // `ready` is asked before the first sleep, so a server that is up at once costs no wait.
    for (int i = 0; i < 300; ++i) {
        if (ready()) {
            return pid;
        }
        int status = 0;
        // WNOHANG returns 0 while the program runs. When it returns the pid the child is already
        // reaped, so no kill follows. The number reported is the raw wait status: an exit code of
        // 1 shows as 256.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            throw std::runtime_error(argv[0] + " exited (" + std::to_string(status) + ") before it could " + what);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The wait after the signal reaps the child, and it blocks until the program has really ended.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not " + what + " within 30 s");
}

Measurement TimeProgram(const std::vector<std::string>& argv, uint64_t bytes, uint64_t requests, int otherPid)
{
    // Children's usage counts only those already waited for; RunProgram waits before it returns,
    // so the second snapshot includes the program's CPU.
    Usage before = UsageNow(otherPid, true);
    double seconds = RunProgram(argv);
    Usage after = UsageNow(otherPid, true);
    Measurement m;
    m.SetWhole(bytes, requests, seconds, after.cpuSeconds - before.cpuSeconds);
    return m;
}

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the two usual folders.
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (access((folder + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

double RunProgram(const std::vector<std::string>& argv, const std::string& input)
{
    // The clock starts before the spawn, so the program's own start-up is part of the time
    // returned.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn(argv, {{input.empty() ? "/dev/null" : input, 0}, {"/dev/null", 1}});
    int status = 0;
    // A signal may interrupt the wait. Without the retry, status would still be 0, which reads as
    // a clean exit, and the time would be cut short.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(status) + ")");
    }
    return seconds;
}

std::string RunOutput(const std::vector<std::string>& argv, const std::string& capture)
{
    // Spawn opens without O_CREAT or O_TRUNC, so the file is made here, and emptied so that no
    // longer output of an earlier run shows through behind a shorter one.
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + capture + ": " + std::strerror(errno));
    }
    // The child opens the file by its path, so this descriptor is not needed any more.
    close(fd);
    pid_t pid = Spawn(argv, {{"/dev/null", 0}, {capture, 1}});
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(status) + ")");
    }
    std::ifstream in(capture);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

DaemonProcess::DaemonProcess(const std::string& marovel, const std::string& socket,
                             const std::vector<std::string>& extra)
    : socket_(socket)
{
    std::vector<std::string> argv = {marovel, "daemon", "--socket", socket};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = daemon_start::StartDaemon(std::move(argv), "");
}

DaemonProcess::~DaemonProcess()
{
    // The daemon is stopped before its socket file goes. A file that is already gone is no error:
    // remove then just returns false.
    daemon_start::StopDaemon(pid_, SIGTERM);
    std::filesystem::remove(socket_);
}

}  // namespace marovel::bench
