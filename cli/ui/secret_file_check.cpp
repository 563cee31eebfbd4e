// The permission check of key and passphrase files.
#include "cli/ui/secret_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cli/ui/console.h"
#include "cli/ui/exit_codes.h"

namespace marovel::ui {

std::string WhyOthersCanRead(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return "";
    }
    // The mode is tested before the owner, so a file failing both is reported by its mode. Group
    // read alone is enough: 0640 gives "its mode is 0640".
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string("its mode is ") + mode;
    }
    // Compares with the effective user. Root's files pass, as root can read any file anyway. For
    // user 1000, a mode 600 file of user 1001 is reported.
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        return "it belongs to user " + std::to_string(status.st_uid);
    }
    return "";
}

void CheckSecretFile(int fd, const std::string& what, bool refuse)
{
    std::string why = WhyOthersCanRead(fd);
    if (why.empty()) {
        return;
    }
    const std::string advice = "make it yours with mode 600 (chmod 600), or keep it where only you can read it";
    // Refusal throws, so the warning below is written only when refuse is false; the caller then
    // goes on to read the secret.
    if (refuse) {
        Refusal(what + " can be read by other users (" + why + "); --refuse-readable-secrets refuses it: " + advice);
    }
    ProcessConsole().Note("warning: " + what + " can be read by other users (" + why + "): " + advice);
}

}  // namespace marovel::ui
