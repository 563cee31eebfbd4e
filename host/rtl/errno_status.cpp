// Host errors as platform statuses: the status the real platform gives for
// the same condition (a missing file, a full disk, a file opened as a folder).
#include "host/rtl/errno_status.h"

#include <cerrno>

namespace host {

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case EACCES:
    case EPERM:
    // A name the host will not resolve for a caller: it needs a magic link
    // (a /proc descriptor link, which would lead to the host's own files),
    // or more links than a resolution may follow. Either way the caller may
    // not open it by that name.
    case ELOOP: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STATUS_DISK_FULL;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case ENOMEM:
    case ENOBUFS: return STATUS_INSUFFICIENT_RESOURCES;
    case EMFILE:
    case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
    case EINVAL:
    case ESPIPE: return STATUS_INVALID_PARAMETER;
    case ENAMETOOLONG: return STATUS_NAME_TOO_LONG;
    case EBUSY: return STATUS_DEVICE_BUSY;
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    case EBADF: return STATUS_INVALID_HANDLE;
    case ENXIO:
    case ENODEV: return STATUS_NO_SUCH_DEVICE;
    case EFAULT: return STATUS_ACCESS_VIOLATION;
    case ENOSYS: return STATUS_NOT_IMPLEMENTED;
    case EOPNOTSUPP: return STATUS_NOT_SUPPORTED;
    case ECANCELED: return STATUS_CANCELLED;
    case EIO:
    default: return STATUS_IO_DEVICE_ERROR;
    }
}

}  // namespace host
