// The permission check of key and passphrase files.
#include "cli/ui/secret_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

namespace {

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool OwnedByUserOrRoot(const struct stat& status)
{
    return status.st_uid == geteuid() || status.st_uid == 0;
}

// Why others could replace a name in `folder` (looked at with stat), or "".
std::string WhyFolderIsOpen(const std::string& folder)
{
    struct stat status;
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return "";
    }
    if (!OwnedByUserOrRoot(status)) {
        return "its folder " + folder + " belongs to user " + std::to_string(status.st_uid);
    }
    // The sticky bit lets only a name's owner (and the folder's) rename or
    // delete it.
    if ((status.st_mode & S_ISVTX) != 0) {
        return "";
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        return "its folder " + folder + " can be written by everyone (mode " + ModeText(status.st_mode) + ")";
    }
    if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != getegid()) {
        return "its folder " + folder + " can be written by group " + std::to_string(status.st_gid) + " (mode " +
               ModeText(status.st_mode) + ")";
    }
    return "";
}

// `folder` and every folder above it, the first one others could write.
std::string WhyAnyFolderIsOpen(std::filesystem::path folder)
{
    while (true) {
        std::string why = WhyFolderIsOpen(folder.string());
        if (!why.empty() || folder == folder.root_path() || folder.empty()) {
            return why;
        }
        folder = folder.parent_path();
    }
}

}  // namespace

std::string WhyOthersCanReplace(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path given = std::filesystem::absolute(path, error).lexically_normal();
    if (error || given.empty()) {
        return "";
    }
    // The name as given: every link on the way is its owner's to point
    // elsewhere, and every folder on it decides who may rename what follows.
    std::filesystem::path prefix = given.root_path();
    for (const std::filesystem::path& component : given.relative_path()) {
        prefix /= component;
        struct stat status;
        if (lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && !OwnedByUserOrRoot(status)) {
            return "the link " + prefix.string() + " on its way belongs to user " + std::to_string(status.st_uid);
        }
    }
    std::string why = WhyAnyFolderIsOpen(given.parent_path());
    if (!why.empty()) {
        return why;
    }
    // And the folders the name leads to.
    const std::filesystem::path resolved = std::filesystem::canonical(given, error);
    return error ? "" : WhyAnyFolderIsOpen(resolved.parent_path());
}

void CheckSecretFile(int fd, const std::string& path, const std::string& what, bool refuse)
{
    std::string why = WhyOthersCanRead(fd);
    std::string problem = "can be read by other users";
    std::string advice = "make it yours with mode 600 (chmod 600), or keep it where only you can read it";
    struct stat status;
    if (why.empty() && path != "-" && fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        why = WhyOthersCanReplace(path);
        problem = "can be replaced by other users";
        advice =
            "keep it in a folder only you can write (chmod go-w on the folder, or a folder of your own with "
            "mode 700)";
    }
    if (why.empty()) {
        return;
    }
    if (refuse) {
        Refusal(what + " " + problem + " (" + why + "); --refuse-readable-secrets refuses it: " + advice);
    }
    ProcessConsole().Note("warning: " + what + " " + problem + " (" + why + "): " + advice);
}

}  // namespace marovel::ui
