// The information classes an open host file answers and sets.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/fs/open_file.h"
#include "host/rtl/errno_status.h"

namespace host::fs {
namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpochIn100ns = 116444736000000000LL;

LARGE_INTEGER PlatformTime(const struct statx_timestamp& t)
{
    LARGE_INTEGER time;
    time.QuadPart = kUnixEpochIn100ns + t.tv_sec * 10000000LL + t.tv_nsec / 100;
    return time;
}

NTSTATUS StatxOf(int fd, unsigned int mask, struct statx* sx)
{
    return ::statx(fd, "", AT_EMPTY_PATH, mask, sx) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

}  // namespace

NTSTATUS OpenFile::QueryStandard(FILE_STANDARD_INFORMATION* information)
{
    // A host volume is a host folder seen whole: it has no size, times or
    // attributes of its own to give.
    if (kind_ == Kind::Volume) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    *information = FILE_STANDARD_INFORMATION{};
    information->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
    information->EndOfFile.QuadPart = st.st_size;
    if (blockDevice_) {
        // A block device's size is not in its inode.
        unsigned long long bytes = 0;
        if (::ioctl(fd_.get(), BLKGETSIZE64, &bytes) == 0) {
            information->EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
            information->AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
        }
    }
    information->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    information->DeletePending = FALSE;
    information->Directory = S_ISDIR(st.st_mode) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile::QueryBasic(FILE_BASIC_INFORMATION* information)
{
    // A host volume is a host folder seen whole: it has no size, times or
    // attributes of its own to give.
    if (kind_ == Kind::Volume) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    struct statx sx {};
    NTSTATUS status = StatxOf(fd_.get(), STATX_BASIC_STATS | STATX_BTIME, &sx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *information = FILE_BASIC_INFORMATION{};
    // Not every host file system records a birth time; the last
    // modification is then the closest the host knows.
    information->CreationTime = PlatformTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    information->LastAccessTime = PlatformTime(sx.stx_atime);
    information->LastWriteTime = PlatformTime(sx.stx_mtime);
    information->ChangeTime = PlatformTime(sx.stx_ctime);
    ULONG attributes = 0;
    if (S_ISDIR(sx.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if ((sx.stx_mode & 0222) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    information->FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile::SetEndOfFile(LONGLONG endOfFile)
{
    if (kind_ == Kind::Volume) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (kind_ == Kind::Directory || blockDevice_) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((access_ & FILE_WRITE_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (endOfFile < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    int result;
    do {
        result = ::ftruncate(fd_.get(), endOfFile);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

}  // namespace host::fs
