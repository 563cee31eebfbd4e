// Counted fdatasync. The count is kept by the file's device and inode, which
// outlive the descriptor, so a test asks about an image by its path after
// the host has closed it.
#include "host/fs/data_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "host/fs/fs_accounting.h"
#include "host/rtl/errno_status.h"

namespace host::fs {
namespace {

std::mutex& SyncsLock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::pair<dev_t, ino_t>, std::size_t>& Syncs()
{
    static auto* syncs = new std::map<std::pair<dev_t, ino_t>, std::size_t>;
    return *syncs;
}

}  // namespace

NTSTATUS DataSync(int fd)
{
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) {
            return StatusFromErrno(errno);
        }
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        std::lock_guard guard(SyncsLock());
        ++Syncs()[{status.st_dev, status.st_ino}];
    }
    return STATUS_SUCCESS;
}

std::size_t DataSyncCount(const std::string& hostPath)
{
    struct stat status {};
    if (::stat(hostPath.c_str(), &status) != 0) {
        return 0;
    }
    std::lock_guard guard(SyncsLock());
    auto found = Syncs().find({status.st_dev, status.st_ino});
    return found == Syncs().end() ? 0 : found->second;
}

}  // namespace host::fs
