// Share access: the platform's rule between the openers of one file in
// this process, the OFD locks that carry it to other processes, and the
// table of files open here that holds both.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <utility>

#include "io.h"
#include "nt_base.h"

namespace host::fs {

// Share access of one host file between its openers, by the platform's rule:
// an open is granted when every existing opener's share mode allows the
// access it asks for, and its own share mode allows the access every existing
// opener holds. Only opens asking for read, write or delete access take part.
// Not locked: the open-file table serialises every use.

// The part of an open that share access looks at.
struct ShareRequest {
    bool read = false;    // FILE_READ_DATA or FILE_EXECUTE
    bool write = false;   // FILE_WRITE_DATA or FILE_APPEND_DATA
    bool remove = false;  // DELETE
    bool sharedRead = false;
    bool sharedWrite = false;
    bool sharedDelete = false;

    static ShareRequest From(ACCESS_MASK access, ULONG shareAccess);
    // Whether the open takes part in share access at all.
    bool Counts() const { return read || write || remove; }
};

class ShareAccess {
public:
    // Whether `request` conflicts with the openers recorded so far (the
    // open then fails with STATUS_SHARING_VIOLATION).
    bool Conflicts(const ShareRequest& request) const;
    // Records an opener that does not conflict.
    void Add(const ShareRequest& request);
    // Drops an opener recorded by Add.
    void Remove(const ShareRequest& request);

    unsigned long openCount() const { return openCount_; }

private:
    unsigned long openCount_ = 0;
    unsigned long readers_ = 0;
    unsigned long writers_ = 0;
    unsigned long deleters_ = 0;
    unsigned long sharedRead_ = 0;
    unsigned long sharedWrite_ = 0;
    unsigned long sharedDelete_ = 0;
};

// Share access across host processes: an OFD lock on the whole of a host file
// (F_OFD_SETLK), one per file for all of this process's openers. Within the
// process the share-access table decides who may open; the lock tells other
// processes, and other programs that lock images the same way (qemu does),
// that the file is in use: a read lock while it is open for reading, a write
// lock once anyone here opened it for writing. A conflicting open in another
// process then fails with STATUS_SHARING_VIOLATION.
//
// The lock is held on a duplicate of an opener's descriptor, so it stays with
// the file, not with the opener that came first, and goes when the file's
// last opener here closes. Locks of two open file descriptions conflict even
// within one process: that is why there is one per file, never one per open.
// It never weakens while the file is open here: once written through, the
// file stays write-locked until its last opener goes. Not locked itself: the
// share-access table serialises every use.

class CrossProcessLock {
public:
    enum class Level { None, Read, Write };

    CrossProcessLock() = default;
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    // Makes the lock at least `level`, on a duplicate of `fd` (an opener's
    // descriptor, open for reading for Level::Read and for writing for
    // Level::Write) when the descriptor held cannot carry it.
    // STATUS_SHARING_VIOLATION when another process holds a conflicting
    // lock; the lock is then as it was. Where the host file system keeps no
    // locks at all, the open goes ahead without one.
    NTSTATUS Raise(int fd, Level level);

    Level level() const { return level_; }

private:
    void Release();

    int fd_ = -1;  // the descriptor the lock is held on
    bool fdWritable_ = false;
    Level level_ = Level::None;
};

// The host files that are open, by identity (device and inode), each with the
// share access of its openers. A file object's FsContext is its SharedFile;
// the record lives while any file object of the file is not yet closed.
// One lock over the table and every record's share access and cross-process
// lock.

struct SharedFile {
    dev_t device = 0;
    ino_t inode = 0;
    ShareAccess share;
    CrossProcessLock lock;         // what other processes are told
    unsigned long references = 0;  // file objects not yet closed
};

class SharedFileTable {
public:
    static SharedFileTable& Instance();

    // Finds or makes the record of the file and records a new opener: `check`
    // is the access the share check weighs (an open that empties the file
    // counts as writing), `record` what the opener keeps, and the file's
    // cross-process lock is raised to `lock` on the opener's descriptor `fd`.
    // STATUS_SHARING_VIOLATION, from this process's openers or another
    // process's lock, leaves nothing behind.
    NTSTATUS Open(dev_t device, ino_t inode, const ShareRequest& check, const ShareRequest& record, int fd,
                  CrossProcessLock::Level lock, SharedFile** file);
    // The opener's last handle went (cleanup): its share access no longer counts.
    void DropShareAccess(SharedFile* file, const ShareRequest& record);
    // The opener's file object went (close).
    void Release(SharedFile* file);

private:
    std::mutex lock_;
    std::map<std::pair<dev_t, ino_t>, SharedFile> files_;
};

}  // namespace host::fs
