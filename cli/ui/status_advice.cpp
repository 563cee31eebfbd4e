// The table of statuses a user meets, with their meaning and remedy.
#include "cli/ui/status_advice.h"

#include "host/client/text.h"

namespace marovel::ui {
namespace {

// One row of the table, pairing a status with the advice for exactly that value. The advice holds
// bare pointers, so its texts must outlive every copy handed out; string literals do.
struct Entry {
    NTSTATUS status;
    StatusAdvice advice;
};

// Searched from the top, so a second row for the same status would never be reached. A meaning is
// a clause without a full stop, because DescribeFailure adds one, while a remedy is whole
// sentences with their own. Where there is nothing to suggest, the remedy is "" and not a null
// pointer, since DescribeFailure builds a std::string from it. The exit code in a row becomes the
// command's, so changing it changes what scripts see.
const Entry kTable[] = {
    {STATUS_ACCESS_DENIED,
     {"access was denied",
      "A disk can be managed and opened only by the user who mounted it or by an administrator, and you must be "
      "allowed to read the image (and to write it, for a read-write mount). Check the file's permissions, or ask an "
      "administrator.",
      kExitRefused}},
    {STATUS_SHARING_VIOLATION,
     {"the image or disk is in use",
      "It is mounted read-write already, or another program has it open. Unmount it first, or mount it with "
      "--read-only next to other read-only mounts.",
      kExitRefused}},
    {STATUS_OBJECT_NAME_COLLISION,
     {"the name is already taken",
      "The drive letter or the disk name is in use: choose another with --drive or --name, or unmount the disk "
      "that has it (see 'marovel list').",
      kExitRefused}},
    {STATUS_OBJECT_NAME_NOT_FOUND,
     {"there is no such file or device", "Check the path, and that the disk is mounted ('marovel list').",
      kExitRefused}},
    {STATUS_OBJECT_PATH_NOT_FOUND, {"a folder on the path does not exist", "Check the path.", kExitRefused}},
    {STATUS_OBJECT_NAME_INVALID, {"the name is not valid", "Check the path or name.", kExitRefused}},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, {"the path is not well formed", "Check the path.", kExitRefused}},
    {STATUS_INVALID_PARAMETER,
     {"the request was refused as invalid",
      "For a mount, the data window (--offset, --length) must lie inside the image; for an unmount by drive "
      "letter, a disk must be mounted on it ('marovel list'); a write must lie inside the disk.",
      kExitRefused}},
    {STATUS_NO_SUCH_DEVICE,
     {"no disk has that mount point name", "See 'marovel list' for the mounted disks and their names.", kExitRefused}},
    {STATUS_INVALID_OFFSET_ALIGNMENT,
     {"the data offset is not a multiple of 4096", "Give --offset as a multiple of 4096.", kExitRefused}},
    {STATUS_MEDIA_WRITE_PROTECTED,
     {"the disk is read-only",
      "Volume mounts are always read-only; to write, mount on a drive letter without --read-only.", kExitRefused}},
    {STATUS_FILE_IS_A_DIRECTORY,
     {"the path names a folder, not an image file", "Give the image file's path.", kExitRefused}},
    {STATUS_OBJECT_TYPE_MISMATCH,
     {"the path names neither an image file nor a disk (a FIFO, a socket or a character device, say)",
      "Give the image file's or the disk's path.", kExitRefused}},
    {STATUS_DELETE_PENDING,
     {"the disk is being unmounted", "It goes away in a moment; mount it again afterwards if you need it.",
      kExitRefused}},
    {STATUS_DEVICE_BUSY, {"the device is busy", "Try again when the other operation has finished.", kExitRefused}},
    {STATUS_DISK_FULL,
     {"the host file system is full", "Free some space on the disk that holds the image.", kExitRefused}},
    {STATUS_PRIVILEGE_NOT_HELD, {"this needs a privilege you do not hold", "Ask an administrator.", kExitRefused}},
    {STATUS_QUOTA_EXCEEDED,
     {"you hold as much as the daemon allows one user",
      "The daemon bounds each user's mounted disks, drive letters and open handles (see 'marovel daemon --help'). "
      "Unmount disks you no longer need ('marovel list'), mount on a volume instead of a drive letter, or close "
      "other clients, and try again; or ask an administrator.",
      kExitRefused}},
    {STATUS_TOO_MANY_OPENED_FILES,
     {"too many files are open", "Close some handles or raise the open-file limit of the daemon.", kExitInternal}},
    {STATUS_INSUFFICIENT_RESOURCES,
     {"the host ran out of resources", "Unmount disks you no longer need, or free memory, and try again.",
      kExitInternal}},
    {STATUS_NO_MEMORY, {"the host ran out of memory", "Free memory and try again.", kExitInternal}},
    {STATUS_IO_DEVICE_ERROR,
     {"reading or writing the image file failed", "Check the disk that holds the image (the system log says more).",
      kExitInternal}},
    {STATUS_NOT_SUPPORTED, {"the driver does not support this request", "", kExitInternal}},
    {STATUS_INVALID_DEVICE_REQUEST, {"the device does not take this request", "", kExitInternal}},
    {STATUS_BUFFER_OVERFLOW, {"the reply did not fit", "", kExitInternal}},
    {STATUS_INVALID_BUFFER_SIZE, {"the request is larger than the connection allows", "", kExitInternal}},
};

// Stands in for any status without a row. The message still carries the status itself through
// FormatStatus, so such a failure can be told from others.
const StatusAdvice kUnknown{"an unexpected failure",
                            "This looks like a bug: please report it with the command you ran.", kExitInternal};

}  // namespace

// Compares whole values in a linear scan, with no grouping by severity or kind, so a status close
// to a listed one still gets kUnknown. There is always an answer, and callers need no check for a
// missing row.
StatusAdvice AdviceFor(NTSTATUS status)
{
    for (const Entry& entry : kTable) {
        if (entry.status == status) {
            return entry.advice;
        }
    }
    return kUnknown;
}

// The action continues the word "cannot", as in "mount disk.img on E:", so it starts with a verb
// and has no full stop.
std::string DescribeFailure(const std::string& action, NTSTATUS status, const std::string& remedy)
{
    StatusAdvice advice = AdviceFor(status);
    std::string text = "cannot " + action + "\n  " + host::client::FormatStatus(status) + ": " + advice.meaning + ".";
    // An empty remedy means that the caller has none of its own, so passing "" brings back the
    // table's text and cannot silence it.
    const std::string chosen = remedy.empty() ? advice.remedy : remedy;
    // With no remedy from either side the text ends after the status line: STATUS_NOT_SUPPORTED,
    // for one, gives two lines unless the caller supplies a third.
    if (!chosen.empty()) {
        text += "\n  " + chosen;
    }
    return text;
}

// The exit code comes from the table even when the caller replaces the remedy: STATUS_DISK_FULL
// exits with 3 and STATUS_IO_DEVICE_ERROR with 1, whatever advice is printed. The header declares
// this noreturn, so every path through it has to throw.
void FailWith(const std::string& action, NTSTATUS status, const std::string& remedy)
{
    throw CommandFailure(AdviceFor(status).exitCode, DescribeFailure(action, status, remedy));
}

}  // namespace marovel::ui
