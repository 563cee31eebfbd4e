// Translating between host paths and object paths on the system drive, the
// drive the host maps over its own files (host/client/text.h).
#include "cli/naming/host_paths.h"

#include <filesystem>

#include "cli/naming/object_paths.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::naming {
namespace {

// The system drive under one of the names of the DOS-device directory:
// \??\C: for u"\\??\\".
std::u16string SystemDriveIn(std::u16string_view directory)
{
    return std::u16string(directory) + host::client::kSystemDriveLetter + u':';
}

// The host folder behind the system drive without its final '/': empty for
// the host's /, so that a path below the drive's root appends to it.
std::string_view SystemFolder()
{
    std::string_view root = host::client::kSystemDriveRoot;
    while (!root.empty() && root.back() == '/') {
        root.remove_suffix(1);
    }
    return root;
}

}  // namespace

std::u16string ImageObjectPath(const std::string& hostPath)
{
    if (hostPath.empty()) {
        throw PathError("the image path is empty");
    }
    std::filesystem::path absolute = std::filesystem::absolute(hostPath).lexically_normal();
    std::string text = absolute.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    if (text.find('\\') != std::string::npos) {
        throw PathError("the path " + hostPath + " holds a backslash, which an object path cannot carry");
    }
    const std::u16string drive = SystemDriveIn(u"\\??\\");
    const std::string_view folder = SystemFolder();
    std::string_view below = text;
    if (!folder.empty()) {
        if (!below.starts_with(folder) || (below.size() > folder.size() && below[folder.size()] != '/')) {
            throw PathError("the path " + text + " is not on drive " + host::client::ToUtf8(SystemDriveIn(u"")) + " (" +
                            std::string(folder) + ")");
        }
        below.remove_prefix(folder.size());
    }
    std::u16string objectPath = drive;
    for (char16_t c : host::client::FromUtf8(below)) {
        objectPath.push_back(c == u'/' ? u'\\' : c);
    }
    if (objectPath.size() >= MAROVEL_PATH_CHARS) {
        throw PathError("the path " + text + " is too long: as " + host::client::ToUtf8(drive) +
                        "\\... it must stay within " + std::to_string(MAROVEL_PATH_CHARS - 1) + " characters");
    }
    return objectPath;
}

std::optional<std::string> HostPathOf(std::u16string_view objectPath)
{
    static const std::u16string kPrefixes[] = {SystemDriveIn(u"\\??\\"), SystemDriveIn(u"\\DosDevices\\"),
                                               SystemDriveIn(u"\\GLOBAL??\\")};
    for (std::u16string_view prefix : kPrefixes) {
        if (!StartsWithName(objectPath, prefix)) {
            continue;
        }
        std::u16string rest(objectPath.substr(prefix.size()));
        if (!rest.empty() && rest[0] != u'\\') {
            continue;
        }
        if (rest.empty()) {
            return std::string(host::client::kSystemDriveRoot);
        }
        for (char16_t& c : rest) {
            if (c == u'\\') {
                c = u'/';
            }
        }
        return std::string(SystemFolder()) + host::client::ToUtf8(rest);
    }
    return std::nullopt;
}

}  // namespace marovel::naming
