// How the host serves a non-cached open of a host file
// (FILE_NO_INTERMEDIATE_BUFFERING, what the driver asks for its image files),
// as every image host has a cache mode:
//
//   None       O_DIRECT: data the driver wrote has reached the device when the
//              write completes, so it survives a crash of the host process; it
//              survives a power loss once the device's own cache has been
//              flushed (the daemon's Flush, an unmount, a close).
//   Writeback  the page cache: a completed write survives a crash of the host
//              process (the kernel holds it), but not a power loss until the
//              file is made durable with fdatasync, which the daemon's Flush,
//              every unmount and every close of a written non-cached open do.
//
// Either way the open keeps the non-cached alignment rules the driver sees.
// Each open is made in one mode and keeps it until its close: the mode of the
// identity it was opened with when that identity carries one
// (host/security/identity.h), else the host's default (host/fs/host_fd.h).
#pragma once

namespace host::fs {

enum class CacheMode { None, Writeback };

}  // namespace host::fs
