// Running the real marovel binary as separate processes: one-shot commands
// (optionally as another user, with chosen groups) and a daemon on a
// temporary socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace marovel::test {

// Who a child process runs as; nothing means this process's own user.
struct RunAs {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

struct CommandResult {
    int exitCode = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
    std::string Describe() const;  // for assertion messages
};

// A command line, its input and who runs it.
struct Invocation {
    std::vector<std::string> arguments;  // after "marovel"
    std::string input;                   // standard input
    std::optional<RunAs> as;
    std::vector<std::pair<std::string, std::string>> environment;  // added to this process's
};

// Runs marovel to completion. `folder` holds the captured streams.
CommandResult RunMarovel(const Invocation& invocation, const std::string& folder);
// Runs another program (a test's own client) the same way.
CommandResult RunProgram(const char* program, const Invocation& invocation, const std::string& folder);

// A child that keeps running: marovel with standard input on a pipe the
// test holds open.
class Background {
public:
    Background(const Invocation& invocation, const std::string& folder);
    ~Background();  // kills it if still running
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    // The file its standard error goes to, to read while it runs.
    const std::string& errorPath() const { return errorPath_; }
    void Kill(int signal);
    // Waits for it to end; the exit code, or -signal when a signal ended it.
    int Wait();

private:
    pid_t pid_ = -1;
    std::string errorPath_;
    int stdinFd_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A daemon on a socket in `folder` (or on `socketPath`, which may be a stale
// socket a killed daemon left), ready when the constructor returns.
class Daemon {
public:
    Daemon(const std::string& folder, std::vector<std::string> extraArguments = {}, std::string socketPath = "");
    ~Daemon();  // stops it with SIGTERM if still running
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    // Sends SIGTERM and waits: its exit code; its log in *log.
    int Terminate(std::string* log = nullptr);
    // SIGKILL, as a crash would end it, and reaps it.
    void Kill();
    std::string Log() const;

private:
    std::string socket_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool stopped_ = false;
};

}  // namespace marovel::test
