// The one mapping from host errors to platform statuses. Every host routine
// that fails because a Linux call failed reports StatusFromErrno(errno).
#pragma once

#include "nt_base.h"

namespace host {

// ENOENT -> STATUS_OBJECT_NAME_NOT_FOUND, EACCES -> STATUS_ACCESS_DENIED, ...;
// an errno without a closer status (EIO among them) -> STATUS_IO_DEVICE_ERROR.
NTSTATUS StatusFromErrno(int error);

}  // namespace host
