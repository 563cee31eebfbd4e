// The daemon's listening Unix socket. Binding replaces a stale socket file
// left by a daemon of the same user that died, but never one a live daemon
// answers on nor one another user made; it listens only in a folder owned
// by root or itself. What it made (the socket, and the socket's folder if
// it had to create it, such as /run/marovel) it removes when it closes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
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
    ~ListeningSocket();  // closes, and removes the socket file and folder it made
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    struct FileId {
        dev_t device;
        ino_t inode;
    };
    ListeningSocket() = default;
    [[noreturn]] void Fail(const std::string& message);
    void RemoveWhatWasMade();

    std::string path_;
    int fd_ = -1;
    bool owned_ = true;           // we made the socket file, so we remove it
    std::optional<FileId> made_;  // the socket file bound here
    std::string madeFolder_;      // the folder created for it, if any
};

}  // namespace marovel::daemon
