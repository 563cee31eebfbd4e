/*
 * Settles on a per-user base folder, then makes or accepts the state folder inside it, putting
 * both through the same ownership and mode test.
 */
#include "cli/open/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/ui/exit_codes.h"

namespace marovel::open {
namespace {

// Makes `path` as a 0700 folder, or accepts it when it is one of ours.
std::string PrivateFolderAt(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        ui::InternalFailure("cannot make " + path + ": " + std::strerror(errno));
    }
    // EEXIST also comes back for a file, a link or another user's folder, so this check must
    // follow mkdir.
    if (!IsPrivateFolder(path)) {
        ui::Refusal(path +
                    " is not a folder of yours that only you can enter, so marovel open will not keep its state "
                    "there; remove it or set XDG_RUNTIME_DIR to your own runtime folder");
    }
    return path;
}

}  // namespace

bool IsPrivateFolder(const std::string& path)
{
    struct stat status {};
    // lstat does not follow a link, so one fails S_ISDIR; mode 0750 & 077 leaves 050 and is
    // refused.
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 077) == 0;
}

std::string OpenStateFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    // An unset, relative or shared runtime folder is passed over without an error.
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolder(runtime)) {
        base = runtime;
    } else {
        base = PrivateFolderAt("/tmp/marovel-" + std::to_string(geteuid()));
    }
    return PrivateFolderAt(base + "/marovel-open");
}

}  // namespace marovel::open
