// The raw file system's dispatch routines for its volume devices.
#pragma once

#include "io.h"

namespace host::rawfs {

// Sets the raw file-system driver's dispatch table: creates, cleanups and
// closes of the volume, its file-system controls, and reads, writes and
// device controls passed down to the disk. Requests it does not handle keep
// the I/O manager's default (STATUS_INVALID_DEVICE_REQUEST).
void InstallDispatch(PDRIVER_OBJECT driver);

}  // namespace host::rawfs
