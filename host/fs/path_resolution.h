// Resolving a host path for a caller. The host file system opens names on
// behalf of clients (an image a user mounts, under that user's file rights),
// so a name must reach only what the caller could open in a process of its
// own. Two things in Linux break that when the opener is the daemon:
// - the magic links of /proc (/proc/self/fd/N, /dev/fd/N, /proc/<pid>/cwd,
//   .../root, .../map_files/...) lead to the file behind the *opener's*
//   descriptor, and the kernel checks only the final file's mode on them,
//   never the folders on its real path;
// - the files of /proc, /sys and the other kernel file systems describe the
//   opener's process and the machine, not data a disk image can be.
// So no resolution here follows a magic link, and no descriptor it returns
// (or, on the walk, no folder it passes) lies on one of those file systems.
// Mount points are crossed as usual (images live on other file systems than
// the root's), so RESOLVE_NO_XDEV is not asked for.
#pragma once

#include <sys/types.h>

#include <string>

namespace host::fs {

enum class Resolution {
    // openat2 with RESOLVE_NO_MAGICLINKS: the kernel refuses a magic link
    // anywhere on the way (ELOOP).
    Kernel,
    // For kernels without openat2: one component at a time with O_NOFOLLOW,
    // ordinary symbolic links read and followed here, and every folder on
    // the way checked with fstatfs before anything below it is looked up.
    // Magic links live only in /proc, which the walk never enters.
    Walk,
};

// open(2) of the absolute `path` with `flags` and `mode` (mode only with
// O_CREAT), resolved as above: the kernel's way where it has openat2, the
// walk where openat2 is absent (ENOSYS, noted once for the process). The
// descriptor, or -1 with errno: ELOOP for a magic link on the way (or too
// many links), EACCES for a file or folder on a file system the host never
// opens for a caller, otherwise the open's own error.
int OpenWithoutMagicLinks(const std::string& path, int flags, mode_t mode = 0);
// The same with the resolution chosen, so both are tested on any kernel.
int OpenWithoutMagicLinks(const std::string& path, int flags, mode_t mode, Resolution resolution);

// True when the descriptor's file system is one the host never opens for a
// caller: proc, sysfs, debugfs, tracefs, securityfs, the cgroup file
// systems, bpf, configfs, efivarfs, pstore. (Also true when fstatfs fails:
// what cannot be told is not opened.)
bool OnKernelFileSystem(int fd);

}  // namespace host::fs
