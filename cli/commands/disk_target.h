// A mounted disk as the user names it on the command line: a drive letter
// (E, E:, e:\), a mount point name (\??\MarovelDiskVolume0\), a link tail
// (MarovelDiskVolume0, MarovelDisk_data), a disk name (data), or, for raw
// I/O only, the disk's device name (\Device\MarovelDiskVolume0), which
// also reaches a disk whose drive letter is in another user's names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/backend/backend.h"

namespace marovel::commands {

struct DiskTarget {
    bool driveLetter = false;
    char16_t letter = 0;        // upper case, for a drive letter
    std::u16string mountPoint;  // \??\E:\ or \??\MarovelDisk_data\ ; empty for a device name
    std::u16string devicePath;  // what to open for raw I/O: \\.\E: or \??\MarovelDisk_data
    std::string display;        // E: or \??\MarovelDisk_data\ , for messages
};

// Nothing when the text cannot name a disk.
std::optional<DiskTarget> ParseDiskTarget(std::string_view text);

// The disk's length as its driver reports it (IOCTL_DISK_GET_LENGTH_INFO on
// a handle with read access); the request's status when it fails.
NTSTATUS QueryDiskLength(backend::Backend& client, backend::Handle handle, uint64_t* length);

}  // namespace marovel::commands
