// What an NBD client is told when the daemon or the driver refuses a
// request: the platform's status as the errno nbdkit sends on the wire.
#pragma once

#include "nt_base.h"

namespace marovel::nbd {

// EPERM for a refused access, EROFS for a write-protected disk, ENOSPC for
// a full host file system, EINVAL for a malformed request, ENOMEM for the
// host's lack of memory, EIO for everything else (a failed image file, a
// disk being unmounted, a lost daemon).
int ErrnoForStatus(NTSTATUS status);

}  // namespace marovel::nbd
