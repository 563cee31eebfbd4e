// Making a host file that kernel handles hold open durable, for a caller
// outside the driver. The driver has no flush of its own: a disk's writes
// reach its image file through the kernel handle the driver opened, and only
// the host, which owns that file, can make them durable. The file is named by
// its identity (device and inode), never by a path, so a name moved or
// replaced since the open reaches nothing else.
#pragma once

#include <sys/types.h>

#include "nt_base.h"

namespace host::fs {

// fdatasync of every open the host file system holds on the file through a
// kernel handle granted write access. STATUS_SUCCESS when there was at least
// one and every flush succeeded, or when kernel handles hold the file open
// for reading only (nothing can have been written through them);
// STATUS_NOT_FOUND when no kernel handle holds the file; otherwise the
// status of the first failed flush. Any thread, PASSIVE_LEVEL; takes no lock
// a driver holds.
NTSTATUS FlushKernelOpenedFile(dev_t device, ino_t inode);

}  // namespace host::fs
