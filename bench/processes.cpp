// Child processes.
#include "bench/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace marovel::bench {
namespace {

std::vector<char*> Arguments(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& argument : argv) {
        pointers.push_back(const_cast<char*>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

bool OnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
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
    std::vector<char*> arguments = Arguments(argv);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
    }
    if (pid == 0) {
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            _exit(126);
        }
        execvp(arguments[0], arguments.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(status) + ")");
    }
    return seconds;
}

DaemonProcess::DaemonProcess(const std::string& marovel, const std::string& socket,
                             const std::vector<std::string>& extra)
    : socket_(socket)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv = {marovel, "daemon", "--socket", socket, "--ready-fd", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> arguments = Arguments(argv);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(ready[1], 3);
        int out = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(out, 2);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(ready[1]);
    char word[16] = {};
    ssize_t got = read(ready[0], word, sizeof(word) - 1);
    close(ready[0]);
    if (pid_ < 0 || got <= 0) {
        throw std::runtime_error("the daemon (" + marovel + ") did not start");
    }
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::filesystem::remove(socket_);
}

}  // namespace marovel::bench
