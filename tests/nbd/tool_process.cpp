/*
 * Starts programs with fork and exec, sending stdout and stderr to files that are read back whole
 * on request, so a child with much output cannot block on a full pipe. The constructor starts the
 * child; Wait or Running then collects its status once and sets reaped_, after which the pid is no
 * longer signalled or waited for. RunTool chains start, wait and read for a program that runs to
 * its end.
 */
#include "tests/nbd/tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace marovel::test {
namespace {

// Numbers the output files, so calls that share a folder within this process write to different
// ones (tool0.out, tool1.out).
std::atomic<int> sequence{0};

std::string Slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

int DecodeStatus(int status)
{
    // Exit code 3 gives 3; an end by SIGKILL gives -9, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace

std::string ToolResult::Describe() const
{
    return "exit " + std::to_string(exitCode) + "\n--- stdout\n" + out + "\n--- stderr\n" + err;
}

ToolProcess::ToolProcess(const ToolCall& call, const std::string& folder)
{
    const std::string base = folder + "/tool" + std::to_string(sequence++);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    std::vector<char*> argv;
    for (const std::string& argument : call.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int in = call.stdinFd >= 0 ? call.stdinFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        throw std::runtime_error("cannot prepare a child's streams");
    }
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on the new descriptors, so these three survive the exec
        // while the O_CLOEXEC originals close.
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (call.as) {
            // Groups and gid go before the uid, because a process that has given up root may no
            // longer change them.
            if (setgroups(call.as->groups.size(), call.as->groups.data()) != 0 || setgid(call.as->gid) != 0 ||
                setuid(call.as->uid) != 0) {
                _exit(126);
            }
        }
        execvp(argv[0], argv.data());
        // Reached only when exec fails; _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    close(out);
    close(err);
    // A descriptor passed in by the caller stays open here.
    if (call.stdinFd < 0) {
        close(in);
    }
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

ToolProcess::~ToolProcess()
{
    if (!reaped_) {
        Kill(SIGKILL);
        Wait();
    }
}

void ToolProcess::Kill(int signal)
{
    // Once reaped, the pid may belong to another process.
    if (!reaped_) {
        kill(pid_, signal);
    }
}

int ToolProcess::Wait()
{
    if (!reaped_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return DecodeStatus(status_);
}

bool ToolProcess::Running()
{
    if (reaped_) {
        return false;
    }
    // A successful poll consumes the child's status, so it is kept in status_ for a later Wait.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

std::string ToolProcess::Out() const
{
    return Slurp(outPath_);
}

std::string ToolProcess::Err() const
{
    return Slurp(errPath_);
}

ToolResult RunTool(const ToolCall& call, const std::string& folder)
{
    ToolProcess process(call, folder);
    ToolResult result;
    result.exitCode = process.Wait();
    result.out = process.Out();
    result.err = process.Err();
    return result;
}

bool HaveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (access((folder + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (pid_t child; file >> child;) {
        children.push_back(child);
    }
    return children;
}

}  // namespace marovel::test
