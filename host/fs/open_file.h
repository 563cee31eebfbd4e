// One open of a host file, folder or volume: the file object's FsContext2.
// Made by the create handler, used by the read, write and information
// handlers on any thread (its members are fixed from creation, and pread and
// pwrite need no lock), its share access dropped at cleanup and the object
// deleted at close.
#pragma once

#include <atomic>

#include "zw.h"
#include "host/fs/host_fd.h"
#include "host/fs/share_access.h"
#include "host/fs/shared_file_table.h"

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
    const bool syncAtClose_;  // fdatasync at close: writeback cache mode, a written non-cached open
    std::atomic<bool> cleanedUp_{false};
};

}  // namespace host::fs
