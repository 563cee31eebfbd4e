// ext4 on an NBD export, as a user with no nbd kernel module gets one: the
// export as a file (nbdfuse), a loop device on the file, and the kernel's
// ext4 on that, mounted in a folder of the benchmark's. Root only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/measurement.h"

namespace marovel::bench {

// What one round does on a file system: mkfs of the whole disk, the untar
// of a tree of small files, then the copy of one large file, each ending
// with syncfs (so the flush reaches the NBD server).
struct FilesystemWork {
    std::string tarball;    // the tree of small files
    uint64_t tarBytes = 0;  // the bytes of the files in it
    std::string largeFile;
    uint64_t largeBytes = 0;
    bool copyLarge = true;  // --quick leaves the copy out
};

struct FilesystemRound {
    Measurement mkfs;
    Measurement untar;
    Measurement copy;
};

// Whether this process can mount (root, /dev/fuse, nbdfuse, losetup).
bool CanMountExports(std::string* why);

// The commands a round runs, for the report.
std::vector<std::vector<std::string>> FilesystemCommands(const std::string& device, const std::string& mountPoint,
                                                         const FilesystemWork& work);

// One round on the export at `uri` (a disk of `diskBytes`), in a folder of
// its own under `folder`; `otherPid`'s CPU (the daemon) counts.
FilesystemRound RunFilesystemRound(const std::string& uri, uint64_t diskBytes, const FilesystemWork& work,
                                   const std::string& folder, int otherPid);

// A tar of `files` files of 1 to 16 KiB in 64 folders, of fixed content.
FilesystemWork MakeFilesystemWork(const std::string& folder, int files, const std::string& largeFile,
                                  uint64_t largeBytes, bool copyLarge);

}  // namespace marovel::bench
