// Host file descriptors, the cache mode, direct-I/O alignment and data sync.
#include "host/fs/host_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "host/fs/fs_accounting.h"
#include "host/rtl/errno_status.h"
#include "host/security/identity.h"

namespace host::fs {

// Counted host file descriptors.

namespace {

std::atomic<std::size_t> g_liveFds{0};

}  // namespace

HostFd::HostFd(int fd) : fd_(fd)
{
    g_liveFds.fetch_add(1, std::memory_order_relaxed);
}

HostFd::~HostFd()
{
    Close();
}

HostFd::HostFd(HostFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HostFd& HostFd::operator=(HostFd&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void HostFd::Close()
{
    if (fd_ >= 0) {
        // Linux releases the descriptor even when close reports an error, so
        // there is nothing to retry.
        ::close(fd_);
        fd_ = -1;
        g_liveFds.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t HostFd::LiveCount()
{
    return g_liveFds.load(std::memory_order_relaxed);
}

std::size_t OpenFileCount()
{
    return HostFd::LiveCount();
}

namespace {

std::atomic<CacheMode> mode{CacheMode::None};

}  // namespace

void SetCacheMode(CacheMode newMode)
{
    mode.store(newMode, std::memory_order_relaxed);
}

CacheMode CurrentCacheMode()
{
    return mode.load(std::memory_order_relaxed);
}

CacheMode CacheModeOfCaller()
{
    security::IdentityPtr acting = security::Current();
    return acting != nullptr && acting->cacheMode ? *acting->cacheMode : CurrentCacheMode();
}

// Asking the host file system for its direct-I/O alignment.

ULONG DirectIoSectorSize(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || (sx.stx_mask & STATX_DIOALIGN) == 0) {
        return kDefaultSectorSize;
    }
    ULONG alignment = sx.stx_dio_offset_align > sx.stx_dio_mem_align ? sx.stx_dio_offset_align : sx.stx_dio_mem_align;
    // A power of two, as an alignment mask must be; 0 means no direct I/O.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return kDefaultSectorSize;
    }
    return alignment;
}

// Counted fdatasync. The count is kept by the file's device and inode, which
// outlive the descriptor, so a test asks about an image by its path after
// the host has closed it.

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
