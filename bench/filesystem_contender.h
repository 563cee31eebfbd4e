// ext4 on an NBD export, as a user with no nbd kernel module gets one: the
// export as a file (nbdfuse), a loop device on the file, and the kernel's
// ext4 on that, mounted in a folder of the benchmark's; and the same work on
// a file system that stays (one `marovel open` made, or qemu's). Root only.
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

// A loop device of 4096-byte sectors on `file` (losetup's output goes to a
// file in `folder`), detached at the end.
class LoopDevice {
public:
    LoopDevice(const std::string& file, const std::string& folder);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }
    static std::vector<std::string> LoopCommand(const std::string& file);

private:
    std::string device_;
};

// The kernel's ext4 of `device` mounted on `point` (made if missing) with
// the mount flags given, unmounted at the end.
class KernelMount {
public:
    KernelMount(const std::string& device, const std::string& point, unsigned long flags);
    ~KernelMount();
    KernelMount(const KernelMount&) = delete;
    KernelMount& operator=(const KernelMount&) = delete;
    const std::string& point() const { return point_; }

private:
    std::string point_;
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

// mkfs.ext4 as a round's, untimed: of the export at `uri` (through nbdfuse
// and a loop device, in `folder`), or of `device`.
void MakeFilesystem(const std::string& uri, const std::string& folder);
void MakeFilesystemOn(const std::string& device);

// The untar and the copy (when the work has it) on a file system mounted at
// `mountPoint`, each timed; then, untimed, the removal of what they made and
// a syncfs, so that every round starts from the same file system.
FilesystemRound RunOnMounted(const std::string& mountPoint, const FilesystemWork& work, int otherPid);
std::vector<std::string> ClearCommand(const std::string& mountPoint);

// RunOnMounted on the file system of the export at `uri`, reached as the
// export rows reach theirs (nbdfuse, a loop device) and mounted in `folder`
// with the mount flags given.
FilesystemRound RunOnExport(const std::string& uri, const FilesystemWork& work, const std::string& folder,
                            unsigned long flags, int otherPid);

// A tar of `files` files of 1 to 16 KiB in 64 folders, of fixed content.
FilesystemWork MakeFilesystemWork(const std::string& folder, int files, const std::string& largeFile,
                                  uint64_t largeBytes, bool copyLarge);

}  // namespace marovel::bench
