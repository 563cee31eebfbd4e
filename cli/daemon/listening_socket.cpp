// Creating the listening socket.
#include "cli/daemon/listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace marovel::daemon {
namespace {

// Throws unless the path and its terminating NUL fit. Linux gives sun_path 108 bytes, so a path of
// 107 is copied whole and one of 108 is refused. The constructor calls this first, before it
// touches the file system.
sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw ListenError("the socket path '" + path + "' is empty or too long for a Unix socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// True when a daemon answers at `path`.
bool Answers(const sockaddr_un& address)
{
    // Connecting succeeds as soon as a listener's queue takes the connection, so a busy daemon
    // answers too. A socket file nobody listens on refuses it.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool answered = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return answered;
}

}  // namespace

ListeningSocket::ListeningSocket(std::string path, bool shared) : path_(std::move(path))
{
    sockaddr_un address = AddressOf(path_);
    std::filesystem::path parent = std::filesystem::path(path_).parent_path();
    if (!parent.empty()) {
        if (mkdir(parent.c_str(), shared ? 0755 : 0700) == 0) {
            madeFolder_ = parent.string();
        } else if (errno != EEXIST) {
            throw ListenError("cannot create " + parent.string() + ": " + std::strerror(errno));
        }
        // A folder someone else owns could be theirs to swap the socket
        // in; root's folders (/run, /tmp) and the daemon's own are fine.
        struct stat folder {};
        if (stat(parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            Fail(parent.string() + " is not a folder");
        }
        if (folder.st_uid != 0 && folder.st_uid != geteuid()) {
            Fail("the folder " + parent.string() + " belongs to uid " + std::to_string(folder.st_uid) +
                 "; the daemon listens only in a folder of root's or its own");
        }
    }
    struct stat status {};
    if (lstat(path_.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            Fail(path_ + " exists and is not a socket; remove it or choose another --socket");
        }
        // Never another user's socket: not removed, not answered for.
        if (status.st_uid != geteuid()) {
            Fail(path_ + " is a socket of uid " + std::to_string(status.st_uid) +
                 ", not this daemon's; the daemon removes only its own stale sockets: choose another --socket");
        }
        if (Answers(address)) {
            Fail("another daemon is already listening on " + path_);
        }
        unlink(path_.c_str());
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        Fail(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    // The socket file gets its final mode at once: no window in which a
    // private daemon's socket is open to others.
    mode_t previous = umask(shared ? 0111 : 0177);
    int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int error = errno;
    umask(previous);
    if (bound == 0 && lstat(path_.c_str(), &status) == 0) {
        made_ = FileId{status.st_dev, status.st_ino};
    }
    if (bound != 0 || listen(fd_, 64) != 0) {
        if (bound == 0) {
            error = errno;
        }
        Fail("cannot listen on " + path_ + ": " + std::strerror(error));
    }
}

void ListeningSocket::Fail(const std::string& message)
{
    RemoveWhatWasMade();
    throw ListenError(message);
}

void ListeningSocket::RemoveWhatWasMade()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // Only the very file bound here: in a folder others may write, the name
    // may by now be someone else's.
    struct stat status {};
    if (made_ && lstat(path_.c_str(), &status) == 0 && status.st_dev == made_->device &&
        status.st_ino == made_->inode) {
        unlink(path_.c_str());
    }
    made_.reset();
    if (!madeFolder_.empty()) {
        rmdir(madeFolder_.c_str());  // fails, harmlessly, if someone put something there
        madeFolder_.clear();
    }
}

std::unique_ptr<ListeningSocket> ListeningSocket::FromSystemd()
{
    // The 1 clears systemd's variables, so child processes do not take the socket for theirs. An
    // error counts as no socket passed.
    int count = sd_listen_fds(1);
    if (count <= 0) {
        return nullptr;
    }
    if (count != 1 || sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
        throw ListenError("systemd passed " + std::to_string(count) +
                          " sockets; the daemon takes one listening Unix stream socket");
    }
    std::unique_ptr<ListeningSocket> socket(new ListeningSocket());
    socket->fd_ = SD_LISTEN_FDS_START;
    socket->owned_ = false;
    sockaddr_un address{};
    socklen_t size = sizeof(address);
    // An unnamed or abstract socket has no file path, and `path_` stays empty.
    if (getsockname(socket->fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sun_path[0] != '\0') {
        socket->path_ = address.sun_path;
    }
    return socket;
}

ListeningSocket::~ListeningSocket()
{
    if (owned_) {
        RemoveWhatWasMade();
    } else if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace marovel::daemon
