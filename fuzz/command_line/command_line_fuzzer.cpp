// The command line's parsers: sizes, disk targets, host paths. The first
// byte chooses the parser, the rest is the text. Each parser either refuses
// the text (nothing, or PathError for paths) or gives a value that holds up:
//  - a size reparses to itself from its decimal digits;
//  - a disk target names a letter A-Z or a \??\ mount point, and its
//    display text parses to the same target;
//  - a host path's object path is on drive C:, at most 255 characters, has
//    no . or .. components, and maps back to a host path that gives the
//    same object path again; an object path's host path is absolute.
#include <string>

#include "cli/commands/disk_target.h"
#include "cli/naming/host_paths.h"
#include "cli/ui/size_text.h"
#include "fuzz/support/fuzz_checks.h"
#include "host/rtl/utf16.h"

namespace {

using marovel::fuzz::Require;

void Size(const std::string& text)
{
    marovel::ui::ParsedSize size = marovel::ui::ParseSize(text);
    if (size.result == marovel::ui::ParsedSize::Ok) {
        marovel::ui::ParsedSize again = marovel::ui::ParseSize(std::to_string(size.bytes));
        Require(again.result == marovel::ui::ParsedSize::Ok && again.bytes == size.bytes,
                "a size does not reparse from its digits");
    }
}

void Target(const std::string& text)
{
    std::optional<marovel::commands::DiskTarget> target = marovel::commands::ParseDiskTarget(text);
    if (!target) {
        return;
    }
    if (target->driveLetter) {
        Require(target->letter >= u'A' && target->letter <= u'Z', "a drive letter outside A-Z");
    }
    Require(!target->devicePath.empty(), "a target with nothing to open");
    Require(target->mountPoint.empty() || target->mountPoint.rfind(u"\\??\\", 0) == 0,
            "a mount point that is not a \\??\\ name");
    std::optional<marovel::commands::DiskTarget> again = marovel::commands::ParseDiskTarget(target->display);
    Require(again.has_value() && again->devicePath == target->devicePath && again->mountPoint == target->mountPoint,
            "a target's display text names another target: " + target->display);
}

void HostPath(const std::string& text)
{
    std::u16string object;
    try {
        object = marovel::naming::ImageObjectPath(text);
    } catch (const marovel::naming::PathError&) {
        return;
    }
    Require(object.rfind(u"\\??\\C:\\", 0) == 0, "an image path off drive C:");
    Require(object.size() <= 255, "an image path longer than a mount request carries");
    std::u16string tail = object.substr(6) + u"\\";
    Require(tail.find(u"\\.\\") == std::u16string::npos && tail.find(u"\\..\\") == std::u16string::npos,
            "an image path with . or .. left in it");
    std::optional<std::string> back = marovel::naming::HostPathOf(object);
    Require(back.has_value() && !back->empty() && (*back)[0] == '/', "an image path with no host path");
    Require(marovel::naming::ImageObjectPath(*back) == object, "an image path does not map back to itself");
}

void ObjectPath(const std::string& text)
{
    std::optional<std::string> path = marovel::naming::HostPathOf(host::FromUtf8(text));
    Require(!path || (!path->empty() && (*path)[0] == '/'), "a host path that is not absolute");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: Size(text); break;
    case 1: Target(text); break;
    case 2: HostPath(text); break;
    default: ObjectPath(text); break;
    }
    return 0;
}
