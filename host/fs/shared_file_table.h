// The host files that are open, by identity (device and inode), each with the
// share access of its openers. A file object's FsContext is its SharedFile;
// the record lives while any file object of the file is not yet closed.
// One lock over the table and every record's share access and cross-process
// lock.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <utility>

#include "host/fs/cross_process_lock.h"
#include "host/fs/share_access.h"

namespace host::fs {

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
