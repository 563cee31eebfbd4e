// The open host files and their share access.
#include "host/fs/shared_file_table.h"

namespace host::fs {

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
