// One open of a host file, folder or volume: the file object's FsContext2.
// Made by the create handler, used by the read, write and information
// handlers on any thread (its members are fixed from creation, and pread and
// pwrite need no lock), its share access dropped at cleanup and the object
// deleted at close.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "host/fs/host_fd.h"
#include "host/fs/share_access.h"
#include "nt_base.h"
#include "zw.h"

namespace host::fs {

class OpenFile {
public:
    enum class Kind { Volume, Directory, File };

    struct Setup {
        Kind kind = Kind::File;
        HostFd fd;
        SharedFile* shared = nullptr;  // nullptr for a volume open
        ShareRequest share;            // as recorded in shared
        ACCESS_MASK access = 0;        // the access the handle was granted
        bool noncached = false;
        CacheMode cacheMode = CacheMode::None;  // how a non-cached open reaches its file
        bool blockDevice = false;
        ULONG sectorSize = 512;  // the alignment non-cached transfers need
    };

    explicit OpenFile(Setup setup);
    // Closes the descriptor and lets go of the shared record.
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // The open behind a file object of a host volume.
    static OpenFile& Of(PFILE_OBJECT fileObject);

    Kind kind() const { return kind_; }
    int fd() const { return fd_.get(); }
    ULONG sectorSize() const { return sectorSize_; }
    bool noncached() const { return noncached_; }

    // Transfers at `offset`, looping on short counts. STATUS_END_OF_FILE with
    // nothing read at or past the end; STATUS_INVALID_PARAMETER for a
    // non-cached transfer whose offset, length or buffer is not a multiple of
    // the sector size; STATUS_ACCESS_DENIED without read or write access.
    NTSTATUS Read(LONGLONG offset, ULONG length, void* buffer, ULONG_PTR* transferred);
    NTSTATUS Write(LONGLONG offset, ULONG length, const void* buffer, ULONG_PTR* transferred);
    NTSTATUS Flush();

    NTSTATUS QueryStandard(FILE_STANDARD_INFORMATION* information);
    NTSTATUS QueryBasic(FILE_BASIC_INFORMATION* information);
    ULONG AlignmentRequirement() const { return sectorSize_ - 1; }
    NTSTATUS SetEndOfFile(LONGLONG endOfFile);

    // The last handle went: the open's share access stops counting. Once.
    void Cleanup();

private:
    NTSTATUS CheckTransfer(bool write, LONGLONG offset, ULONG length, const void* buffer) const;

    const Kind kind_;
    HostFd fd_;
    SharedFile* const shared_;
    const ShareRequest share_;
    const ACCESS_MASK access_;
    const bool noncached_;
    const bool blockDevice_;
    const ULONG sectorSize_;
    const bool syncAtClose_;  // fdatasync at close: a written non-cached open in writeback mode
    std::atomic<bool> cleanedUp_{false};
};

// Making a host file that kernel handles hold open durable, for a caller
// outside the driver. The driver has no flush of its own: a disk's writes
// reach its image file through the kernel handle the driver opened, and only
// the host, which owns that file, can make them durable. The file is named by
// its identity (device and inode), never by a path, so a name moved or
// replaced since the open reaches nothing else.

// fdatasync of every open the host file system holds on the file through a
// kernel handle granted write access. STATUS_SUCCESS when there was at least
// one and every flush succeeded, or when kernel handles hold the file open
// for reading only (nothing can have been written through them);
// STATUS_NOT_FOUND when no kernel handle holds the file; otherwise the
// status of the first failed flush. Any thread, PASSIVE_LEVEL; takes no lock
// a driver holds.
NTSTATUS FlushKernelOpenedFile(dev_t device, ino_t inode);

}  // namespace host::fs
