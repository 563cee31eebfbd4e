/*
 * Turns the disk name a user typed into the names needed to find it among the mounts and to open
 * it, and asks an open disk for its length. The parser tries the forms from the most specific to
 * the plainest, and the first that fits decides. A device name gets no mount point, so callers
 * must expect that field to be empty.
 */
#include "cli/commands/disk_target.h"

#include "cli/naming/drive_letter.h"
#include "cli/naming/object_paths.h"
#include "control/marovel_public.h"
#include "disk_ioctl.h"
#include "host/client/text.h"

namespace marovel::commands {

std::optional<DiskTarget> ParseDiskTarget(std::string_view text)
{
    DiskTarget target;
    if (text.empty()) {
        return std::nullopt;
    }
    if (std::optional<char> letter = naming::DriveLetterOf(text)) {
        char upper = *letter;
        target.driveLetter = true;
        target.letter = static_cast<char16_t>(upper);
        target.mountPoint = std::u16string(u"\\??\\") + target.letter + u":\\";
        target.devicePath = std::u16string(u"\\\\.\\") + target.letter + u":";
        target.display = std::string(1, upper) + ":";
        return target;
    }
    std::u16string name = host::client::FromUtf8(text);
    if (naming::StartsWithName(name, u"\\Device\\MarovelDisk")) {
        target.devicePath = name;
        target.display = std::string(text);
        return target;
    }
    if (name.rfind(u"\\??\\", 0) == 0) {
        // The closing backslash is required, because the last character is cut off below to form
        // the device path.
        if (name.back() != u'\\') {
            name.push_back(u'\\');
        }
        target.mountPoint = name;
    } else if (name.find(u'\\') != std::u16string::npos || name.find(u':') != std::u16string::npos) {
        // A colon anywhere else is a mistyped drive letter, not a disk name.
        return std::nullopt;
    } else if (naming::StartsWithName(name, u"MarovelDisk")) {
        target.mountPoint = u"\\??\\" + name + u"\\";
    } else {
        target.mountPoint = u"\\??\\MarovelDisk_" + name + u"\\";
    }
    if (target.mountPoint.size() >= MAROVEL_PATH_CHARS || target.mountPoint.size() <= 5) {
        return std::nullopt;
    }
    target.devicePath = target.mountPoint.substr(0, target.mountPoint.size() - 1);
    target.display = host::client::ToUtf8(target.mountPoint);
    return target;
}

NTSTATUS QueryDiskLength(backend::Backend& client, backend::Handle handle, uint64_t* length)
{
    // The reply is GET_LENGTH_INFORMATION: one little-endian LARGE_INTEGER.
    uint8_t reply[8] = {};
    ULONG_PTR information = 0;
    NTSTATUS status = client.DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, reply, sizeof(reply),
                                             &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A short reply would leave zeros in the buffer and pass for a smaller length.
    if (information != sizeof(reply)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    *length = 0;
    // Starts at the highest byte: 00 10 followed by six zero bytes gives 0x1000, or 4096.
    for (int i = 7; i >= 0; --i) {
        *length = (*length << 8) | reply[i];
    }
    return STATUS_SUCCESS;
}

}  // namespace marovel::commands
