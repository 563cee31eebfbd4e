// Translating between host paths and drive C: object paths.
#include "cli/naming/host_paths.h"

#include <filesystem>

#include "cli/naming/object_paths.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::naming {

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
    std::u16string objectPath = u"\\??\\C:";
    for (char16_t c : host::client::FromUtf8(text)) {
        objectPath.push_back(c == u'/' ? u'\\' : c);
    }
    if (objectPath.size() >= MAROVEL_PATH_CHARS) {
        throw PathError("the path " + text + " is too long: as \\??\\C:\\... it must stay within " +
                        std::to_string(MAROVEL_PATH_CHARS - 1) + " characters");
    }
    return objectPath;
}

std::optional<std::string> HostPathOf(std::u16string_view objectPath)
{
    constexpr std::u16string_view kPrefixes[] = {u"\\??\\C:", u"\\DosDevices\\C:", u"\\GLOBAL??\\C:"};
    for (std::u16string_view prefix : kPrefixes) {
        if (!StartsWithName(objectPath, prefix)) {
            continue;
        }
        std::u16string rest(objectPath.substr(prefix.size()));
        if (!rest.empty() && rest[0] != u'\\') {
            continue;
        }
        for (char16_t& c : rest) {
            if (c == u'\\') {
                c = u'/';
            }
        }
        return rest.empty() ? std::string("/") : host::client::ToUtf8(rest);
    }
    return std::nullopt;
}

}  // namespace marovel::naming
