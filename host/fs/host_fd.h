// Host file descriptors and how the transfers on them reach the disk: the
// descriptor the host file system holds for each open, the cache mode of
// non-cached opens, the alignment direct I/O needs, and making a
// file's data durable.
#pragma once

#include <cstddef>

#include "host/fs/cache_mode.h"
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

// The host's default cache mode for non-cached opens (host/fs/cache_mode.h):
// None unless set. Set once, before any disk is mounted; opens made earlier
// keep their mode.
void SetCacheMode(CacheMode mode);
CacheMode CurrentCacheMode();

// The mode a non-cached open made now by the calling thread gets: the
// attribute of the identity it acts with (an impersonated client's among
// them) when that identity carries one, else the host's default.
CacheMode CacheModeOfCaller();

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
