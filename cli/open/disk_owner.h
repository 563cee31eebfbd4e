// Who stands behind a process that holds a disk: nbdkit holds its handles
// for the `marovel export` or `marovel open` that runs it, so a busy
// message names that command (its pid, command line and mount folder) and
// what undoes it, instead of nbdkit's pid once per handle.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace marovel::open {

struct DiskOwner {
    pid_t pid = 0;
    std::string kind;         // "open" or "export"
    std::string commandLine;  // as /proc shows it, arguments separated by spaces
    std::string folder;       // an open's mount folder, as its command line gave it
};

// The holder itself when it is such a command, else its parent when that
// is; nothing otherwise. Reads /proc only (every user may read another's
// command line).
std::optional<DiskOwner> DiskOwnerOf(pid_t holder);

// From a command line's arguments (argv[0] first): the owner it is, if any.
// For the tests as well.
std::optional<DiskOwner> OwnerFromArguments(pid_t pid, const std::vector<std::string>& arguments);

// The parent of a process; 0 when unknown.
pid_t ParentOf(pid_t pid);

}  // namespace marovel::open
