// A host file descriptor the host file system holds, closed when its owner
// goes; every live one is counted for the accounting.
#pragma once

#include <cstddef>

namespace host::fs {

class HostFd {
public:
    HostFd() = default;
    explicit HostFd(int fd);  // adopts fd (>= 0)
    ~HostFd();
    HostFd(HostFd&& other) noexcept;
    HostFd& operator=(HostFd&& other) noexcept;
    HostFd(const HostFd&) = delete;
    HostFd& operator=(const HostFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Close();

    static std::size_t LiveCount();

private:
    int fd_ = -1;
};

}  // namespace host::fs
