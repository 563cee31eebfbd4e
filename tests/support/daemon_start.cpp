#include "tests/support/daemon_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace marovel::daemon_start {
namespace {

// How long a daemon may take to come up. Generous: this waits for the
// daemon, it measures nothing.
constexpr int kReadyTimeoutMs = 60000;

}  // namespace

pid_t StartDaemon(std::vector<std::string> argv, const std::string& logPath)
{
    argv.push_back("--ready-fd");
    argv.push_back("3");
    std::vector<char*> arguments;
    for (std::string& argument : argv) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed: " + std::string(std::strerror(errno)));
    }
    // Spawned, not forked: a forked copy of a large process would make every
    // page it writes next a copy-on-write fault, which the benchmark would
    // measure. The copy of the ready pipe at 3 is not closed on exec.
    const std::string log = logPath.empty() ? "/dev/null" : logPath;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    pid_t pid = -1;
    int error = posix_spawn(&pid, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (error != 0) {
        close(ready[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }

    // "ready", or the end of the pipe when the daemon ends first.
    pollfd watched{ready[0], POLLIN, 0};
    char text[8] = {};
    ssize_t got = 0;
    int polled;
    while ((polled = poll(&watched, 1, kReadyTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (polled == 1) {
        while ((got = read(ready[0], text, sizeof(text))) < 0 && errno == EINTR) {
        }
    }
    close(ready[0]);
    if (got <= 0) {
        StopDaemon(pid, SIGKILL);
        throw std::runtime_error("the daemon (" + argv[0] + ") did not start");
    }
    return pid;
}

int StopDaemon(pid_t pid, int signal)
{
    kill(pid, signal);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace marovel::daemon_start
