// Whom a client may talk to, and where it looks for a daemon. The daemon
// sees the key of every encrypted disk mounted through it, so a client
// sends nothing (not even its Hello) to a daemon run by anyone but root
// or the user itself. The peer credentials of the connected socket decide;
// the socket file's owner is checked first for a clearer refusal.
#pragma once

#include <sys/types.h>

#include <string>

#include "cli/backend/backend.h"

namespace marovel::backend {

// A daemon that may be someone else's: nothing was sent to it.
struct UntrustedDaemon : TransportError {
    using TransportError::TransportError;
};

// Root's daemon: the systemd socket unit's path.
inline constexpr const char* kSystemSocket = "/run/marovel/marovel.sock";

// Root and this process's effective user are the only owners trusted.
bool TrustedOwner(uid_t owner);

// Why the folder cannot hold this user's private socket ("" when it can):
// it must be a real folder (not a link) owned by this user, mode 0700.
std::string PrivateFolderProblem(const std::string& folder);

// The user's runtime folder: $XDG_RUNTIME_DIR when absolute, else
// /run/user/<uid>; "" for root and when neither is set.
std::string RuntimeFolder();

// Throws UntrustedDaemon unless `path` is a socket owned by root or this
// user. A missing file is left to connect() to report.
void CheckSocketFile(const std::string& path);

// Throws UntrustedDaemon unless the process listening on the connected
// socket `fd` runs as root or as this user.
void CheckPeer(int fd, const std::string& path);

}  // namespace marovel::backend
