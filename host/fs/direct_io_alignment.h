// The alignment non-cached transfers need on a host file.
#pragma once

#include "nt_base.h"

namespace host::fs {

// The platform's sector-size floor, and what is assumed where the host file
// system does not say.
inline constexpr ULONG kDefaultSectorSize = 512;

// What O_DIRECT asks of offsets, lengths and buffers on the open file, as the
// file system reports it (statx's direct-I/O alignment: the larger of the
// offset and memory alignments); kDefaultSectorSize when it does not report
// one (no direct I/O there, or an older kernel).
ULONG DirectIoSectorSize(int fd);

}  // namespace host::fs
