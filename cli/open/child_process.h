// The packaged programs an open disk is made of (losetup, mount, fuse2fs,
// mkfs, fuser, ...), run from argument vectors, never
// through a shell: the image path and the folder are the user's and may
// hold anything.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace marovel::open {

struct ProgramResult {
    int exitCode = -1;   // -signal when a signal ended it; 127 when it could not run
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program to its end; stdin is /dev/null.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Starts a program that goes on in the background, its output appended to
// `logPath`; it gets SIGTERM when this process dies. The pid, or -1.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& logPath);

// Runs `serve` in a child process of this one that goes on in the
// background, as StartProgram's programs do: stdin and stdout /dev/null,
// standard error appended to `logPath`, no signal blocked, no descriptor
// of this process's but those three, and SIGTERM when this process dies.
// The child ends with serve's result, or 1 when serve throws (what it
// says goes to the log). Call it only while this process has
// one thread: the child has only the calling thread, without exec. The
// pid, or -1.
pid_t StartChild(const std::function<int()>& serve, const std::string& logPath);

// "prog a b" for messages, each argument quoted when it holds a space.
std::string CommandText(const std::vector<std::string>& argv);

// The program's path: on PATH, or in /usr/sbin and /sbin (where mkfs and
// losetup live, off an ordinary user's PATH); empty when it is nowhere.
std::string FindProgram(const std::string& name);
bool HaveProgram(const std::string& name);

}  // namespace marovel::open
