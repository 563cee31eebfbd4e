// The daemon's listening Unix socket. Binding replaces a stale socket file
// left by a daemon that died, but never one a live daemon answers on.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace marovel::daemon {

struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ListeningSocket {
public:
    // `shared`: anyone may connect (a daemon run as root serves every user;
    // identities come from the peer credentials). Otherwise only the owner.
    ListeningSocket(std::string path, bool shared);
    // The socket systemd passed (socket activation): systemd made it and
    // keeps it, so it is closed but never removed.
    static std::unique_ptr<ListeningSocket> FromSystemd();
    ~ListeningSocket();  // closes and removes the socket file
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    ListeningSocket() = default;

    std::string path_;
    int fd_ = -1;
    bool owned_ = true;  // we made the socket file, so we remove it
};

}  // namespace marovel::daemon
