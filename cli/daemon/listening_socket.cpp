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
    // Creates the last directory only; an existing one keeps its mode. A bare file name has no
    // parent and skips this.
    if (!parent.empty() && mkdir(parent.c_str(), shared ? 0755 : 0700) != 0 && errno != EEXIST) {
        throw ListenError("cannot create " + parent.string() + ": " + std::strerror(errno));
    }
    struct stat status {};
    // lstat does not follow links, so a symbolic link at the path is refused as not a socket, even
    // if it points to one.
    if (lstat(path_.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            throw ListenError(path_ + " exists and is not a socket; remove it or choose another --socket");
        }
        if (Answers(address)) {
            throw ListenError("another daemon is already listening on " + path_);
        }
        // bind() fails on a path that exists, even when its socket is dead.
        unlink(path_.c_str());
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw ListenError(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    // The socket file gets its final mode at once: no window in which a
    // private daemon's socket is open to others.
    mode_t previous = umask(shared ? 0111 : 0177);
    // The mask turns 0777 into 0666 when shared and 0600 when private; connecting needs write
    // permission. The mask belongs to the whole process, so it is put back straight after.
    int bound = bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    int error = errno;
    umask(previous);
    if (bound != 0 || listen(fd_, 64) != 0) {
        // The file is removed only if bind() made it. The destructor does not run when a
        // constructor throws, so the descriptor is closed here too.
        if (bound == 0) {
            error = errno;
            unlink(path_.c_str());
        }
        close(fd_);
        throw ListenError("cannot listen on " + path_ + ": " + std::strerror(error));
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
    if (fd_ >= 0) {
        close(fd_);
        // False for systemd's socket, whose file must outlive this process.
        if (owned_) {
            unlink(path_.c_str());
        }
    }
}

}  // namespace marovel::daemon
