// The chain of an open disk, brought up in order and taken down in reverse:
//
//   Marovel disk (mounted in the daemon by `open` itself)
//   -> the disk (or the partition's byte range) as a FUSE file, served by
//      a child of the supervisor over its own daemon connections
//      (cli/open/disk_file.h)
//   -> the kernel's file system on a loop device with 4096-byte sectors, or
//      a FUSE file system (fuse2fs, ntfs-3g, fusefat, exfat-fuse) on the file
//   -> the mount folder.
//
// Every step records what it made in the state file before it goes on, so
// a tear-down (a close, a failed open, or the clearing after a crash) finds
// everything that exists.
#pragma once

#include <functional>
#include <string>

#include "cli/open/open_state.h"
#include "cli/open/partition_survey.h"

namespace marovel::open {

struct ChainPlan {
    std::string stateFolder;
    std::string daemonSocket;
    std::string diskTarget;  // the Marovel disk: E: or \??\MarovelDiskVolume0\ .
    std::string mkfs;        // make this file system first ("" for none)
    FileSystem fs = FileSystem::None;
    std::string mkfsLabel;
};

using Note = std::function<void(const std::string&)>;

// Brings the chain up; `state` says what exists at every point (also on
// failure, when the caller tears it down). Throws ui::CommandFailure.
void BringUp(const ChainPlan& plan, OpenState& state, const Note& note);

// Takes down what `state` says exists, newest first, the Marovel disk last
// (when this open mounted it). A file system that is busy stays mounted
// and the tear-down stops there: false, with the holders in *why.
bool TearDown(const std::string& stateFolder, const std::string& daemonSocket, OpenState& state, const Note& note,
              std::string* why);

// Unmounts the file system at the folder: umount as root, fusermount3 -u
// for a user's FUSE mount. Never lazily. False with the tool's words.
bool UnmountFolder(const OpenState& state, std::string* why);

// The processes with files, a working folder or a mapping on the file
// system at `folder`, as `fuser -m` finds them: "pid 123 (bash)" each.
std::vector<std::string> HoldersOf(const std::string& folder);

// How the kernel or FUSE serves a file system here: "kernel vfat", or the
// FUSE program; empty when neither can.
std::string KernelFsType(FileSystem fs);
std::string FuseProgramFor(FileSystem fs);

}  // namespace marovel::open
