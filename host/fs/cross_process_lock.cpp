// The OFD lock a host file carries for this process's openers.
#include "host/fs/cross_process_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/rtl/errno_status.h"

namespace host::fs {
namespace {

// The whole file, however long it grows. 0 when set; otherwise the errno.
int SetWholeFileLock(int fd, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // OFD locks require it
    while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

short LockType(CrossProcessLock::Level level)
{
    return level == CrossProcessLock::Level::Write ? F_WRLCK : F_RDLCK;
}

// Divergence: the platform's share modes hold on every file system. A host
// file system that keeps no locks (ENOLCK, or EINVAL/EOPNOTSUPP from one
// without OFD locks) cannot tell other processes; the open goes ahead, as
// qemu's does there.
bool KeepsNoLocks(int error)
{
    return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP;
}

NTSTATUS StatusOfLockError(int error)
{
    return error == EAGAIN || error == EACCES ? STATUS_SHARING_VIOLATION : StatusFromErrno(error);
}

}  // namespace

CrossProcessLock::~CrossProcessLock()
{
    Release();
}

void CrossProcessLock::Release()
{
    // Closing the last descriptor of the description ends its lock.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    level_ = Level::None;
}

NTSTATUS CrossProcessLock::Raise(int fd, Level level)
{
    if (level <= level_) {
        return STATUS_SUCCESS;
    }
    // A description that can carry the stronger lock converts it in place,
    // atomically: a refused conversion leaves the lock held as it was.
    if (fd_ >= 0 && (level == Level::Read || fdWritable_)) {
        int error = SetWholeFileLock(fd_, LockType(level));
        if (error != 0 && !KeepsNoLocks(error)) {
            return StatusOfLockError(error);
        }
        level_ = level;
        return STATUS_SUCCESS;
    }
    int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return StatusFromErrno(errno);
    }
    const int access = ::fcntl(duplicate, F_GETFL) & O_ACCMODE;
    const bool writable = access == O_WRONLY || access == O_RDWR;
    if (fd_ >= 0) {
        // The read lock is held on a read-only description, and a write lock
        // on another description would conflict with it: the read lock goes
        // first. For that moment another process may lock the file; the
        // write lock is then refused and the read lock taken back (if that
        // too is refused, the other process has the file and this one's
        // readers no longer keep it out).
        SetWholeFileLock(fd_, F_UNLCK);
        int error = SetWholeFileLock(duplicate, F_WRLCK);
        if (error != 0 && !KeepsNoLocks(error)) {
            ::close(duplicate);
            if (SetWholeFileLock(fd_, F_RDLCK) != 0) {
                Release();
            }
            return StatusOfLockError(error);
        }
        ::close(fd_);
    } else {
        int error = SetWholeFileLock(duplicate, LockType(level));
        if (error != 0 && !KeepsNoLocks(error)) {
            ::close(duplicate);
            return StatusOfLockError(error);
        }
    }
    fd_ = duplicate;
    fdWritable_ = writable;
    level_ = level;
    return STATUS_SUCCESS;
}

}  // namespace host::fs
