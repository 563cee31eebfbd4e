// The programs an NBD export is used with (nbdinfo, nbdcopy, qemu-img,
// nbdfuse, losetup, mkfs, ...) and `marovel export` itself, run as real
// processes with their output captured in files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"

namespace marovel::test {

struct ToolResult {
    int exitCode = -1;  // -signal when a signal ended it
    std::string out;
    std::string err;
    std::string Describe() const;
};

struct ToolCall {
    std::vector<std::string> arguments;  // the program first; found on PATH
    std::optional<RunAs> as;
    int stdinFd = -1;  // else /dev/null
};

// A program that runs while the test goes on; killed and reaped when the
// object goes.
class ToolProcess {
public:
    ToolProcess(const ToolCall& call, const std::string& folder);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return pid_; }
    void Kill(int signal);
    // Waits for it to end: its exit code, or -signal.
    int Wait();
    bool Running();
    std::string Out() const;
    std::string Err() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string outPath_;
    std::string errPath_;
};

// Runs a program to its end.
ToolResult RunTool(const ToolCall& call, const std::string& folder);

// Whether a program is on PATH.
bool HaveProgram(const std::string& name);

// The child processes of `parent` (from /proc).
std::vector<pid_t> ChildrenOf(pid_t parent);

}  // namespace marovel::test
