// One open disk's state file, <state folder>/<id>.json, written by its
// supervisor as each step of the chain comes up and read by close, list,
// status and the next open (which clears what a crashed supervisor left).
// Everything needed to undo the chain is in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marovel::open {

struct OpenState {
    std::string id;            // the file's name without .json; also the work folder's
    std::string image;         // absolute
    std::string folder;        // DIR, absolute
    std::string daemonSocket;  // the daemon that serves the disk
    std::string target;        // the Marovel disk: E: or \??\MarovelDiskVolume0\ (as 'marovel list' shows)
    bool mountedDisk = false;  // the supervisor mounted it and unmounts it at the end
    bool readOnly = false;
    bool fuse = false;  // FUSE file system, else the kernel's on a loop device
    int partition = 0;  // 0: the whole disk
    uint64_t partitionOffset = 0;
    uint64_t partitionLength = 0;
    std::string fs;          // ext4, vfat, ntfs, exfat
    std::string fsProgram;   // what serves it: "kernel ext4", "fuse2fs", "ntfs-3g", ...
    std::string workFolder;  // the disk file's folder, the log
    std::string socket;      // the private NBD export's, in a state an earlier version wrote
    std::string nbdFile;     // the disk as a file
    std::string loopDevice;  // /dev/loopN, kernel path
    // The kernel's count of that device's attachments (its diskseq) when
    // this open attached it: a number let go and taken by another open
    // since has another. Empty in a state written before it was kept.
    std::string loopAttachment;
    pid_t supervisor = 0;
    uint64_t supervisorStart = 0;  // its start time (/proc/PID/stat), so a reused pid is not taken for it
    // nbdkit and nbdfuse served the disk file in earlier versions; a state
    // they wrote is still cleared after a crash.
    pid_t nbdkit = 0;
    pid_t nbdfuse = 0;
    pid_t fileServer = 0;          // the process serving the disk file (cli/open/disk_file.h)
    uint64_t fileServerStart = 0;  // its start time, as supervisorStart
    pid_t fsProcess = 0;           // the FUSE file system
    std::string phase;             // "starting", "open", "closing"
};

std::string StatePath(const std::string& stateFolder, const std::string& id);
// Written whole under a temporary name, then renamed: a reader sees the old
// state or the new, never half.
void SaveState(const std::string& stateFolder, const OpenState& state);
std::optional<OpenState> LoadState(const std::string& path);
// Every state file in the folder; unreadable ones are skipped.
std::vector<OpenState> LoadAllStates(const std::string& stateFolder);
void RemoveState(const std::string& stateFolder, const OpenState& state);

// An open disk that its supervisor closed because the daemon serving it
// had gone (<state folder>/<id>.ended): kept so that the user's next
// 'marovel close' says what happened instead of finding nothing, and
// removed by that close (or the next open of the folder).
struct EndedOpen {
    std::string id;
    std::string folder;
    std::string image;
    std::string target;
    std::string why;  // "the daemon serving M: stopped at 2027-01-02T06:20:30Z"
};
void SaveEnded(const std::string& stateFolder, const EndedOpen& ended);
std::vector<EndedOpen> LoadAllEnded(const std::string& stateFolder);
void RemoveEnded(const std::string& stateFolder, const std::string& id);

// The fields of /proc/PID/stat after the command name, the state (field 3)
// first; none when there is no such process.
std::vector<std::string> StatFieldsOf(pid_t pid);
// A process's start time in clock ticks since boot; 0 when there is no such
// process.
uint64_t StartTimeOf(pid_t pid);
// Whether the supervisor the state names still runs.
bool SupervisorAlive(const OpenState& state);

}  // namespace marovel::open
