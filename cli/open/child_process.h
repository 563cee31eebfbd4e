// The packaged programs an open disk is made of (nbdkit, nbdfuse, losetup,
// mount, fuse2fs, mkfs, fuser, ...), run from argument vectors, never
// through a shell: the image path and the folder are the user's and may
// hold anything.
#pragma once

#include <sys/types.h>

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

// "prog a b" for messages, each argument quoted when it holds a space.
std::string CommandText(const std::vector<std::string>& argv);

// The program's path: on PATH, or in /usr/sbin and /sbin (where mkfs and
// losetup live, off an ordinary user's PATH); empty when it is nowhere.
std::string FindProgram(const std::string& name);
bool HaveProgram(const std::string& name);

}  // namespace marovel::open
