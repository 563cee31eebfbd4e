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
#pragma once

#include "nt_base.h"

namespace host::fs {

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

}  // namespace host::fs
