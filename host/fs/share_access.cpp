// Share access within the host and across processes, and the table of open files.
#include "host/fs/share_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/rtl/errno_status.h"

namespace host::fs {

// The share-access rule.

ShareRequest ShareRequest::From(ACCESS_MASK access, ULONG shareAccess)
{
    ShareRequest request;
    request.read = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    request.write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    request.remove = (access & DELETE) != 0;
    request.sharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    request.sharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    request.sharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    return request;
}

bool ShareAccess::Conflicts(const ShareRequest& request) const
{
    if (!request.Counts()) {
        return false;
    }
    // What it asks for, every opener must share; what the openers hold, it
    // must share. One rule a line, so that each reads on its own.
    // clang-format off
    return (request.read && sharedRead_ < openCount_) ||
           (request.write && sharedWrite_ < openCount_) ||
           (request.remove && sharedDelete_ < openCount_) ||
           (readers_ != 0 && !request.sharedRead) ||
           (writers_ != 0 && !request.sharedWrite) ||
           (deleters_ != 0 && !request.sharedDelete);
    // clang-format on
}

void ShareAccess::Add(const ShareRequest& request)
{
    if (request.Counts()) {
        ++openCount_;
        readers_ += request.read;
        writers_ += request.write;
        deleters_ += request.remove;
        sharedRead_ += request.sharedRead;
        sharedWrite_ += request.sharedWrite;
        sharedDelete_ += request.sharedDelete;
    }
}

void ShareAccess::Remove(const ShareRequest& request)
{
    if (request.Counts()) {
        --openCount_;
        readers_ -= request.read;
        writers_ -= request.write;
        deleters_ -= request.remove;
        sharedRead_ -= request.sharedRead;
        sharedWrite_ -= request.sharedWrite;
        sharedDelete_ -= request.sharedDelete;
    }
}

// The OFD lock a host file carries for this process's openers.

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

// The open host files and their share access.

SharedFileTable& SharedFileTable::Instance()
{
    // Never destroyed: file objects may be closed while the process exits.
    static SharedFileTable* table = new SharedFileTable;
    return *table;
}

NTSTATUS SharedFileTable::Open(dev_t device, ino_t inode, const ShareRequest& check, const ShareRequest& record, int fd,
                               CrossProcessLock::Level lock, SharedFile** file)
{
    std::lock_guard guard(lock_);
    auto [it, inserted] = files_.try_emplace({device, inode});
    SharedFile& shared = it->second;
    if (inserted) {
        shared.device = device;
        shared.inode = inode;
    }
    // This process's openers first: the lock is not raised for an open they
    // refuse.
    NTSTATUS status = shared.share.Conflicts(check) ? STATUS_SHARING_VIOLATION : shared.lock.Raise(fd, lock);
    if (!NT_SUCCESS(status)) {
        if (shared.references == 0) {
            files_.erase(it);
        }
        return status;
    }
    shared.share.Add(record);
    ++shared.references;
    *file = &shared;
    return STATUS_SUCCESS;
}

void SharedFileTable::DropShareAccess(SharedFile* file, const ShareRequest& record)
{
    std::lock_guard guard(lock_);
    file->share.Remove(record);
}

void SharedFileTable::Release(SharedFile* file)
{
    std::lock_guard guard(lock_);
    if (--file->references == 0) {
        files_.erase({file->device, file->inode});
    }
}

}  // namespace host::fs
