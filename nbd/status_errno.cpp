/*
 * Turns a failed request's status into an errno through one stateless switch, so nbdkit's parallel
 * threads can call it without a lock.
 */
#include "nbd/status_errno.h"

#include <cerrno>

namespace marovel::nbd {

int ErrnoForStatus(NTSTATUS status)
{
    switch (status) {
    case STATUS_ACCESS_DENIED:
    case STATUS_PRIVILEGE_NOT_HELD: return EPERM;
    case STATUS_MEDIA_WRITE_PROTECTED: return EROFS;
    case STATUS_DISK_FULL: return ENOSPC;
    case STATUS_INVALID_PARAMETER:
    case STATUS_INVALID_BUFFER_SIZE:
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_INVALID_OFFSET_ALIGNMENT:
    case STATUS_INVALID_USER_BUFFER:
    case STATUS_END_OF_FILE: return EINVAL;
    case STATUS_NO_MEMORY:
    case STATUS_INSUFFICIENT_RESOURCES: return ENOMEM;
    // STATUS_SUCCESS has no case and would also give EIO, so call this only after a failure.
    default: return EIO;
    }
}

}  // namespace marovel::nbd
