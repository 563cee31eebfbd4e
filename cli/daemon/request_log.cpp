/*
 * Turns control requests, their statuses and their replies into what the log prints. Text does all
 * the reading of wire records, and checks each character against the length received, so a short
 * record gives shorter or empty fields instead of a read past its end.
 */
#include "cli/daemon/request_log.h"

#include <cstring>
#include <ctime>

#include "cli/daemon/daemon_log.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::daemon {
namespace {

// A NUL-ended UTF-16 field at `offset`, bounded by the field and the input.
std::string Text(const uint8_t* input, size_t length, size_t offset, size_t chars)
{
    std::u16string text;
    // With offset 8 and length 13, the characters at bytes 8 and 10 are read; the next would end
    // at 14, so it and the odd last byte are left out.
    for (size_t i = 0; i < chars && offset + 2 * i + 2 <= length; ++i) {
        char16_t c;
        // Copied bytewise because the input pointer need not be aligned for char16_t.
        std::memcpy(&c, input + offset + 2 * i, sizeof(c));
        if (c == u'\0') {
            break;
        }
        text.push_back(c);
    }
    return host::client::ToUtf8(text);
}

}  // namespace

std::optional<DescribedRequest> DescribeControlRequest(ULONG code, const uint8_t* input, size_t length)
{
    // With the length at 0, Text never touches the null pointer; a drive's target then comes out
    // as just ":".
    if (input == nullptr) {
        length = 0;
    }
    DescribedRequest described;
    switch (code) {
    case IOCTL_MAROVEL_MOUNT_DRIVE:
        described.image = Text(input, length, FIELD_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, ImagePath), MAROVEL_PATH_CHARS);
        described.target = Text(input, length, FIELD_OFFSET(MAROVEL_DRIVE_MOUNT_REQUEST, DriveLetter), 1) + ":";
        described.text = "mount " + EscapeForLog(described.image) + " on " + EscapeForLog(described.target);
        return described;
    case IOCTL_MAROVEL_MOUNT_VOLUME:
        described.image = Text(input, length, FIELD_OFFSET(MAROVEL_VOLUME_MOUNT_REQUEST, ImagePath),
                               MAROVEL_PATH_CHARS);
        // The target stays empty here, as the mount point is read from the reply by
        // VolumeNameFromReply.
        described.text = "mount " + EscapeForLog(described.image) + " as a volume";
        return described;
    case IOCTL_MAROVEL_UNMOUNT_DRIVE:
        described.target = Text(input, length, FIELD_OFFSET(MAROVEL_DRIVE_UNMOUNT_REQUEST, DriveLetter), 1) + ":";
        described.text = "unmount " + EscapeForLog(described.target);
        return described;
    case IOCTL_MAROVEL_UNMOUNT_VOLUME:
        described.target = Text(input, length, FIELD_OFFSET(MAROVEL_VOLUME_UNMOUNT_REQUEST, MountPoint),
                                MAROVEL_PATH_CHARS);
        described.text = "unmount " + EscapeForLog(described.target);
        return described;
    default: return std::nullopt;
    }
}

int PriorityOf(NTSTATUS status)
{
    // NT_SUCCESS accepts every non-negative status, so informational codes are logged as successes
    // too.
    if (NT_SUCCESS(status)) {
        return LOG_INFO;
    }
    switch (status) {
    case STATUS_UNSUCCESSFUL:
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_IO_DEVICE_ERROR:
    case STATUS_DISK_FULL:
    case STATUS_DEVICE_NOT_READY: return LOG_ERR;
    // A failure code not listed above lands here, so a new one that means a host or image fault
    // has to be added to the list to be logged as an error.
    default: return LOG_WARNING;
    }
}

std::string VolumeNameFromReply(const uint8_t* output, size_t length)
{
    // The name starts at byte 0 and may fill the whole reply: 7 bytes allow at most 3 characters.
    return output == nullptr ? std::string() : Text(output, length, 0, length / 2);
}

std::string LogTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    // The formatted time takes 20 characters and a NUL.
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace marovel::daemon
