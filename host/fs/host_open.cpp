// Carrying out dispositions on host paths.
//
// The platform tells a missing file (STATUS_OBJECT_NAME_NOT_FOUND) from a
// missing folder on the way (STATUS_OBJECT_PATH_NOT_FOUND), and an existing
// name of the wrong kind from both; Linux says ENOENT or ENOTDIR for all of
// them. So the path is looked at first (stat), then opened by what it is,
// and the open's own errors go through the errno mapping. A path that
// changes between the look and the open is looked at again.
//
// What a file is, is decided on the opened descriptor, never on the look:
// every open is non-blocking, so a FIFO without a writer or a device that
// waits at open cannot hold the caller, and anything the descriptor shows
// to be other than a regular file, a folder or a block device is closed
// again and refused. A name swapped for a FIFO between the look and the
// open is caught the same way.
//
// Every name, the look's included, is resolved without magic links and
// never reaches a file of /proc, /sys or another kernel file system
// (host/fs/path_resolution.h): the daemon opens for its clients, and must
// not hand them its own descriptors. A new file or folder is made by name
// in a folder resolved the same way.
#include "host/fs/host_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/fs/host_fd.h"
#include "host/fs/path_resolution.h"
#include "host/rtl/errno_status.h"

namespace host::fs {
namespace {

constexpr int kAttempts = 4;

bool Truncates(ULONG disposition)
{
    return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
}

int OpenRetryingEintr(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = OpenWithoutMagicLinks(path, flags | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// stat(2) of a name, resolved as every open here is; errno as stat's, EACCES
// for a file the host never opens, ELOOP for a magic link on the way.
int Look(const std::string& path, struct stat* st)
{
    int fd = OpenRetryingEintr(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int result = ::fstat(fd, st);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

// mkdir(2) of a name: its folder resolved as every open here is, the new
// folder made by its last component in it.
int MakeFolder(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    int folder = OpenRetryingEintr(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return -1;
    }
    int result = ::mkdirat(folder, path.c_str() + slash + 1, 0777);
    int saved = errno;
    ::close(folder);
    errno = saved;
    return result;
}

// The kinds of file the platform's file systems hold: the host opens these
// and nothing else.
bool IsOpenableKind(mode_t mode)
{
    return S_ISREG(mode) || S_ISDIR(mode) || S_ISBLK(mode);
}

// Divergence: the platform's file systems hold no FIFOs, sockets or
// character devices (where one shows through, as a Linux special file does,
// the open fails). The host refuses them with the status for a name of the
// wrong kind of object.
constexpr NTSTATUS kNotAFileStatus = STATUS_OBJECT_TYPE_MISMATCH;

// Checks the opened descriptor's kind and takes O_NONBLOCK off again, so
// transfers on a block device wait for their data as the platform's do.
NTSTATUS AdoptDescriptor(int fd, HostOpenResult* result)
{
    result->fd = HostFd(fd);
    if (::fstat(fd, &result->st) != 0) {
        return StatusFromErrno(errno);
    }
    if (!IsOpenableKind(result->st.st_mode)) {
        return kNotAFileStatus;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0 && (flags & O_PATH) == 0 &&
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

// Opens with O_DIRECT when asked, unless the open's cache mode is writeback;
// a file system that refuses O_DIRECT (EINVAL at open) gets buffered I/O,
// while the caller keeps the non-cached alignment rules either way.
int OpenMaybeDirect(const char* path, int flags, mode_t mode, bool direct, CacheMode cacheMode, bool* directIo)
{
    *directIo = false;
    if (direct && cacheMode == CacheMode::None) {
        int fd = OpenRetryingEintr(path, flags | O_DIRECT, mode);
        if (fd >= 0 || errno != EINVAL) {
            *directIo = fd >= 0;
            return fd;
        }
    }
    return OpenRetryingEintr(path, flags, mode);
}

// Why a name could not be found: its own absence, or its folder's.
NTSTATUS MissingNameStatus(const HostOpenRequest& request)
{
    struct stat parent {};
    if (Look(request.parentPath, &parent) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(errno);
    }
    return S_ISDIR(parent.st_mode) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
}

int DataAccessFlags(bool read, bool write)
{
    return read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
}

// The file exists and is what `st` says. *again: it changed since, look again.
NTSTATUS OpenExisting(const HostOpenRequest& request, const struct stat& st, HostOpenResult* result, bool* again)
{
    *again = false;
    if (request.disposition == FILE_CREATE) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    int flags = O_CLOEXEC | O_NOCTTY;
    bool direct = false;
    if (S_ISDIR(st.st_mode)) {
        if (request.nonDirectoryFile || Truncates(request.disposition)) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        // Linux opens folders read-only; a folder handle asking for no
        // listing needs no read permission, as on the platform.
        flags |= O_DIRECTORY | (request.wantRead ? O_RDONLY : O_PATH);
        result->directory = true;
    } else {
        if (request.directoryFile) {
            return STATUS_NOT_A_DIRECTORY;
        }
        if (request.mustBeDirectory) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        result->truncate = Truncates(request.disposition);
        // Emptying the file needs a writable descriptor, and the open is
        // checked for write permission as the platform checks an overwrite
        // for write access.
        bool write = request.wantWrite || result->truncate;
        if (!request.wantRead && !write) {
            // Attributes only: no data permission needed.
            flags |= O_PATH;
        } else {
            flags |= DataAccessFlags(request.wantRead, write);
            if (request.writeThrough) {
                flags |= O_DSYNC;
            }
            direct = request.noncached;
        }
    }
    int fd = OpenMaybeDirect(request.path.c_str(), flags, 0, direct, result->cacheMode, &result->directIo);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            // Gone since the look.
            *again = true;
            return MissingNameStatus(request);
        }
        // A FIFO without a reader refuses a non-blocking open for writing,
        // and a socket refuses every open, with ENXIO: nothing was opened,
        // so the look may say why.
        if (errno == ENXIO && !IsOpenableKind(st.st_mode)) {
            return kNotAFileStatus;
        }
        return StatusFromErrno(errno);
    }
    NTSTATUS status = AdoptDescriptor(fd, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (S_ISDIR(result->st.st_mode) != S_ISDIR(st.st_mode)) {
        result->fd.Close();
        *again = true;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    switch (request.disposition) {
    case FILE_SUPERSEDE: result->information = FILE_SUPERSEDED; break;
    case FILE_OVERWRITE:
    case FILE_OVERWRITE_IF: result->information = FILE_OVERWRITTEN; break;
    default: result->information = FILE_OPENED; break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateNew(const HostOpenRequest& request, HostOpenResult* result, bool* again)
{
    *again = false;
    if (request.disposition == FILE_OPEN || request.disposition == FILE_OVERWRITE) {
        return MissingNameStatus(request);
    }
    if (request.mustBeDirectory && !request.directoryFile) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    int fd;
    if (request.directoryFile) {
        if (MakeFolder(request.path) != 0) {
            if (errno == EEXIST) {
                *again = true;
            }
            return errno == ENOENT || errno == ENOTDIR ? MissingNameStatus(request) : StatusFromErrno(errno);
        }
        fd = OpenRetryingEintr(request.path.c_str(), O_CLOEXEC | O_DIRECTORY | (request.wantRead ? O_RDONLY : O_PATH));
        result->directory = true;
    } else {
        int flags = O_CLOEXEC | O_NOCTTY | O_CREAT | O_EXCL | DataAccessFlags(request.wantRead, request.wantWrite);
        if (request.writeThrough) {
            flags |= O_DSYNC;
        }
        mode_t mode = request.readOnlyAttribute ? 0444 : 0666;
        fd = OpenMaybeDirect(request.path.c_str(), flags, mode, request.noncached, result->cacheMode,
                             &result->directIo);
    }
    if (fd < 0) {
        if (errno == EEXIST) {
            // Made by someone else since the look: a disposition that opens
            // existing files looks again; FILE_CREATE collides.
            *again = request.disposition != FILE_CREATE;
            return STATUS_OBJECT_NAME_COLLISION;
        }
        return errno == ENOENT || errno == ENOTDIR ? MissingNameStatus(request) : StatusFromErrno(errno);
    }
    NTSTATUS status = AdoptDescriptor(fd, result);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    result->information = FILE_CREATED;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenHostFile(const HostOpenRequest& request, HostOpenResult* result)
{
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    // The acting identity does not change between attempts.
    const CacheMode cacheMode = CacheModeOfCaller();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        *result = HostOpenResult{};
        result->cacheMode = cacheMode;
        bool again = false;
        struct stat st {};
        if (Look(request.path, &st) == 0) {
            status = OpenExisting(request, st, result, &again);
        } else if (errno == ENOENT) {
            status = CreateNew(request, result, &again);
        } else if (errno == ENOTDIR) {
            // A file where a folder of the path should be.
            return STATUS_OBJECT_PATH_NOT_FOUND;
        } else {
            return StatusFromErrno(errno);
        }
        if (!again) {
            break;
        }
    }
    if (!NT_SUCCESS(status)) {
        *result = HostOpenResult{};
    }
    return status;
}

}  // namespace host::fs
