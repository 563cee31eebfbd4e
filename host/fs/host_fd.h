// Host file descriptors and how the transfers on them reach the disk: the
// descriptor the host file system holds for each open, the host's cache
// mode for non-cached opens, the alignment direct I/O needs, and making a
// file's data durable.
#pragma once

#include <cstddef>

#include "nt_base.h"

namespace host::fs {

// A host file descriptor the host file system holds, closed when its owner
// goes; every live one is counted for the accounting.

class HostFd {
public:
    HostFd() = default;
    explicit HostFd(int fd);  // adopts fd (>= 0)
    ~HostFd();
    HostFd(HostFd&& other) noexcept;
    HostFd& operator=(HostFd&& other) noexcept;
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Close();

    static std::size_t LiveCount();

private:
    int fd_ = -1;
};

// The host's cache mode for non-cached opens (FILE_NO_INTERMEDIATE_BUFFERING,
// what the driver asks for its image files), as every image host has one:
//
//   None       (the default) O_DIRECT: data the driver wrote has reached the
//              device when the write completes, so it survives a crash of the
//              host process; it survives a power loss once the device's own
//              cache has been flushed (the daemon's Flush, an unmount, a close).
//   Writeback  the page cache: a completed write survives a crash of the host
//              process (the kernel holds it), but not a power loss until the
//              image is made durable with fdatasync, which the daemon's Flush,
//              every unmount and every close of a written non-cached open do.
//
// Either way the open keeps the non-cached alignment rules the driver sees.
// Set once, before any disk is mounted; opens made earlier keep their mode.

enum class CacheMode { None, Writeback };

void SetCacheMode(CacheMode mode);
CacheMode CurrentCacheMode();

// The alignment non-cached transfers need on a host file.

// The platform's sector-size floor, and what is assumed where the host file
// system does not say.
inline constexpr ULONG kDefaultSectorSize = 512;

// What O_DIRECT asks of offsets, lengths and buffers on the open file, as the
// file system reports it (statx's direct-I/O alignment: the larger of the
// offset and memory alignments); kDefaultSectorSize when it does not report
// one (no direct I/O there, or an older kernel).
ULONG DirectIoSectorSize(int fd);

// Making a host file's data durable (fdatasync), counted per file so that
// tests can see which closes, unmounts and flushes reached the disk.

// fdatasync, retried after a signal; the host's status for a failure. A
// success counts for the file behind `fd` (fs_accounting.h).
NTSTATUS DataSync(int fd);

}  // namespace host::fs
