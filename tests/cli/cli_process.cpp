// Child processes for the end-to-end tests. Everything a child needs is
// prepared before fork, so the child makes only system calls until exec
// (the test process has threads).
#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/daemon_start.h"

// Turns an Invocation into a forked and exec'ed process and collects its output and its end.
// Prepare lays out the arguments and environment in the parent, and Become uses them in the child
// after fork. RunProgram waits for the child and reads its captured files back, while Background
// keeps the pid and the write end of a pipe until Wait reaps the child. Daemon starts and stops
// through daemon_start instead, and its log doubles as the error text when the start fails. File
// names draw on one shared counter, so children given the same folder do not overwrite each
// other's streams.
extern char** environ;

namespace marovel::test {
namespace {

// argv and envp point into the string vectors beside them. Moving the whole struct keeps those
// pointers good, but a copy would still point into its source.
struct Prepared {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
};

Prepared Prepare(const Invocation& invocation, const char* program = MAROVEL_BINARY)
{
    Prepared prepared;
    prepared.strings.push_back(program);
    for (const std::string& argument : invocation.arguments) {
        prepared.strings.push_back(argument);
    }
    // Pointers are taken once the last string is in: a later push_back could move the strings and
    // leave argv dangling.
    for (std::string& s : prepared.strings) {
        prepared.argv.push_back(s.data());
    }
    prepared.argv.push_back(nullptr);
    // What the test gives replaces what this process has, and a later entry
    // an earlier one: getenv takes the first of a name, so a duplicate would
    // let the inherited value win.
    auto given = [&invocation](const std::string& entry, size_t from) {
        const std::string name = entry.substr(0, entry.find('='));
        for (size_t i = from; i < invocation.environment.size(); ++i) {
            if (invocation.environment[i].first == name) {
                return true;
            }
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!given(*e, 0)) {
            prepared.environmentStrings.push_back(*e);
        }
    }
    for (size_t i = 0; i < invocation.environment.size(); ++i) {
        const auto& [name, value] = invocation.environment[i];
        // With A=1 then A=2 given, the first finds a later A from index 1 on and is dropped, so
        // the child gets A=2 alone.
        if (!given(name, i + 1)) {
            prepared.environmentStrings.push_back(name + "=" + value);
        }
    }
    for (std::string& s : prepared.environmentStrings) {
        prepared.envp.push_back(s.data());
    }
    prepared.envp.push_back(nullptr);
    return prepared;
}

// In the child: take on the identity, the streams, then exec.
[[noreturn]] void Become(const Prepared& prepared, const std::optional<RunAs>& as, int in, int out, int err)
{
    // dup2 clears close-on-exec on the copy, so the standard streams survive exec while the
    // originals close. A negative descriptor leaves the inherited stream as it is.
    if (in >= 0) {
        dup2(in, STDIN_FILENO);
    }
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
    }
    if (err >= 0) {
        dup2(err, STDERR_FILENO);
    }
    if (as) {
        // Groups and gid go before the uid: once the uid is an ordinary user's, the process may no
        // longer change them.
        if (setgroups(as->groups.size(), as->groups.data()) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
            setresuid(as->uid, as->uid, as->uid) != 0) {
            _exit(126);
        }
    }
    execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
}

std::string Slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int OpenForChild(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    return fd;
}

// Exit code 3 gives 3, death by SIGKILL gives -9, and a status that is neither gives -1000.
int ExitCodeOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

int Sequence()
{
    static int next = 0;
    return next++;
}

}  // namespace

std::string CommandResult::Describe() const
{
    return "exit " + std::to_string(exitCode) + "\n--- stdout:\n" + out + "--- stderr:\n" + err;
}

CommandResult RunMarovel(const Invocation& invocation, const std::string& folder)
{
    return RunProgram(MAROVEL_BINARY, invocation, folder);
}

CommandResult RunProgram(const char* program, const Invocation& invocation, const std::string& folder)
{
    const std::string base = folder + "/run" + std::to_string(Sequence());
    {
        // The inner scope closes the file, so the input is flushed before the child's descriptor
        // is opened on it.
        std::ofstream input(base + ".in", std::ios::binary);
        input << invocation.input;
    }
    Prepared prepared = Prepare(invocation, program);
    int in = OpenForChild(base + ".in", O_RDONLY);
    int out = OpenForChild(base + ".out", O_WRONLY | O_CREAT | O_TRUNC);
    int err = OpenForChild(base + ".err", O_WRONLY | O_CREAT | O_TRUNC);
    pid_t pid = fork();
    if (pid == 0) {
        Become(prepared, invocation.as, in, out, err);
    }
    close(in);
    close(out);
    close(err);
    CommandResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = Slurp(base + ".out");
    result.err = Slurp(base + ".err");
    return result;
}

Background::Background(const Invocation& invocation, const std::string& folder)
{
    const std::string base = folder + "/background" + std::to_string(Sequence());
    Prepared prepared = Prepare(invocation);
    int pipeFds[2];
    // Close-on-exec matters for the write end: a child that kept a copy could never see the end of
    // its own input.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    int out = OpenForChild(base + ".out", O_WRONLY | O_CREAT | O_TRUNC);
    errorPath_ = base + ".err";
    int err = OpenForChild(errorPath_, O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = fork();
    if (pid_ == 0) {
        Become(prepared, invocation.as, pipeFds[0], out, err);
    }
    close(pipeFds[0]);
    close(out);
    close(err);
    stdinFd_ = pipeFds[1];
    if (!invocation.input.empty()) {
        ssize_t ignored = write(stdinFd_, invocation.input.data(), invocation.input.size());
        (void)ignored;
    }
}

Background::~Background()
{
    // The child is killed before the wait, as one still reading its input would not end while the
    // pipe is open here.
    if (!reaped_) {
        Kill(SIGKILL);
        Wait();
    }
    if (stdinFd_ >= 0) {
        close(stdinFd_);
    }
}

void Background::Kill(int signal)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent.
    if (!reaped_) {
        kill(pid_, signal);
    }
}

int Background::Wait()
{
    if (!reaped_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    return ExitCodeOf(status_);
}

Daemon::Daemon(const std::string& folder, std::vector<std::string> extraArguments, std::string socketPath)
{
    socket_ = socketPath.empty() ? folder + "/daemon" + std::to_string(Sequence()) + ".sock" : std::move(socketPath);
    logPath_ = socket_ + ".log";
    std::vector<std::string> argv = {MAROVEL_BINARY, "daemon", "--socket", socket_, "--clock-speedup", "1000"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    try {
        pid_ = daemon_start::StartDaemon(std::move(argv), logPath_);
    } catch (const std::runtime_error& error) {
        stopped_ = true;
        throw std::runtime_error(std::string(error.what()) + ":\n" + Log());
    }
}

Daemon::~Daemon()
{
    if (!stopped_) {
        Terminate();
    }
}

int Daemon::Terminate(std::string* log)
{
    int status = 0;
    // After an earlier stop the status stays 0, so a repeated call returns 0 but still hands out
    // the log.
    if (!stopped_) {
        status = daemon_start::StopDaemon(pid_, SIGTERM);
        stopped_ = true;
    }
    if (log != nullptr) {
        *log = Log();
    }
    return ExitCodeOf(status);
}

void Daemon::Kill()
{
    if (!stopped_) {
        daemon_start::StopDaemon(pid_, SIGKILL);
        stopped_ = true;
    }
}

std::string Daemon::Log() const
{
    return Slurp(logPath_);
}

}  // namespace marovel::test
