// Counted host file descriptors.
#include "host/fs/host_fd.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "host/fs/fs_accounting.h"

namespace host::fs {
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

}  // namespace host::fs
