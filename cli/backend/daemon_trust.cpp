// Checking the daemon a client is about to talk to.
#include "cli/backend/daemon_trust.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace marovel::backend {

// Decides by uid whether a client may talk to a daemon, and names the folder where a user's own
// socket lives. RuntimeFolder only builds a path; PrivateFolderProblem judges what is there.
// CheckSocketFile examines the path before connecting and CheckPeer the connected descriptor; both
// apply TrustedOwner and refuse by throwing.
bool TrustedOwner(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

std::string PrivateFolderProblem(const std::string& folder)
{
    struct stat status {};
    // lstat does not follow a final symbolic link, so a link to a folder fails the S_ISDIR test
    // below.
    if (lstat(folder.c_str(), &status) != 0) {
        return folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return folder + " is not a folder";
    }
    if (status.st_uid != geteuid()) {
        return folder + " belongs to uid " + std::to_string(status.st_uid) + ", not to you";
    }
    // Only group and other bits count: 0750 & 077 leaves 050, so that folder is refused.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return folder + " has mode " + mode + ", not 0700";
    }
    return "";
}

std::string RuntimeFolder()
{
    if (geteuid() == 0) {
        return "";
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value would depend on the working directory, so it is passed over for the
    // uid-based path.
    if (runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    return "/run/user/" + std::to_string(geteuid());
}

void CheckSocketFile(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        // Every lstat failure returns here, not just a missing file.
        return;
    }
    if (!S_ISSOCK(status.st_mode)) {
        throw UntrustedDaemon("not talking to " + path + ": it is not a socket");
    }
    if (!TrustedOwner(status.st_uid)) {
        throw UntrustedDaemon("not talking to the daemon at " + path + ": the socket belongs to uid " +
                              std::to_string(status.st_uid) + ", neither root nor you; nothing was sent to it");
    }
}

void CheckPeer(int fd, const std::string& path)
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    // The kernel supplies these credentials, recorded when the peer called listen().
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        throw UntrustedDaemon("not talking to the daemon at " + path +
                              ": cannot tell who runs it: " + std::strerror(errno));
    }
    if (!TrustedOwner(peer.uid)) {
        throw UntrustedDaemon("not talking to the daemon at " + path + ": it runs as uid " + std::to_string(peer.uid) +
                              " (pid " + std::to_string(peer.pid) + "), neither root nor you; nothing was sent to it");
    }
}

}  // namespace marovel::backend
