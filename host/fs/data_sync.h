// Making a host file's data durable (fdatasync), counted per file so that
// tests can see which closes, unmounts and flushes reached the disk.
#pragma once

#include "nt_base.h"

namespace host::fs {

// fdatasync, retried after a signal; the host's status for a failure. A
// success counts for the file behind `fd` (fs_accounting.h).
NTSTATUS DataSync(int fd);

}  // namespace host::fs
