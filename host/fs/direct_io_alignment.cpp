// Asking the host file system for its direct-I/O alignment.
#include "host/fs/direct_io_alignment.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace host::fs {

ULONG DirectIoSectorSize(int fd)
{
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0 || (sx.stx_mask & STATX_DIOALIGN) == 0) {
        return kDefaultSectorSize;
    }
    ULONG alignment = sx.stx_dio_offset_align > sx.stx_dio_mem_align ? sx.stx_dio_offset_align : sx.stx_dio_mem_align;
    // A power of two, as an alignment mask must be; 0 means no direct I/O.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return kDefaultSectorSize;
    }
    return alignment;
}

}  // namespace host::fs
