// A mounted Marovel disk, or one partition's byte range of it, served as a
// FUSE file: FOLDER/nbd, in a FUSE mount of its own on FOLDER. The server
// is a client of the daemon like the NBD plugin and shares its export code
// (nbd/disk_export.h): any offset and length, a read-modify-write for
// pieces of a block. It replaces the NBD hop and nbdfuse in an open disk's
// chain.
//
// The rules it keeps:
// - Every connection to the daemon is made before the file appears, one
//   per FUSE worker thread, and none is ever made again: a daemon started
//   since on the same socket may give the disk's name to another disk.
//   Once a connection breaks, every request fails (EIO).
// - fsync and flush (each close of the file) are a flush of the disk, and
//   return once the daemon says the image holds the data. The file is
//   opened in FUSE's direct I/O mode, so no write waits in a page cache of
//   the file's own: a write is in the daemon when it returns.
// - A read-only disk or a read-only open gives a read-only file (mode
//   0400, writes EROFS) on a read-only mount; the mount is nodev, nosuid.
// - The file is its owner's alone (mode 0600, the caller's uid and gid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace marovel::open {

struct DiskFileSettings {
    std::string daemonSocket;
    std::u16string devicePath;  // \\.\M: or \??\MarovelDiskVolume0
    std::string display;        // the disk as messages name it
    std::string folder;         // the FUSE mount goes here; the file is folder + "/nbd"
    bool readOnly = false;
    uint64_t offset = 0;  // the byte range served: offset and length,
    uint64_t length = 0;  // 0 for all of the disk from offset on
    size_t connections = 4;
};

constexpr const char* kDiskFileName = "nbd";
// The server's process name (/proc/PID/comm), by which its supervisor is
// found from it (cli/open/disk_owner.h).
constexpr const char* kDiskFileServerName = "marovel-file";

// Serves the file in this process until the mount goes (an unmount, or
// SIGTERM, SIGINT or SIGHUP, after which it unmounts itself). Returns 0
// after an unmount; 1 after a signal (libfuse's loop reports the signal
// as its error), or when it could not start, with the reason on standard
// error. The supervisor reads no exit code of it.
int ServeDiskFile(const DiskFileSettings& settings);

}  // namespace marovel::open
