// The host's cache mode for non-cached opens (FILE_NO_INTERMEDIATE_BUFFERING,
// what the driver asks for its image files), as every image host has one:
//
//   None       (the default) O_DIRECT: data the driver wrote has reached the
//              device when the write completes, so it survives a crash of the
//              host process; it survives a power loss once the device's own
//              cache has been flushed (the daemon's Flush, an unmount, a close).
//   Writeback  the page cache: a completed write survives a crash of the host
//              process (the kernel holds it), but not a power loss until the
//              image is made durable with fdatasync, which the daemon's Flush,
//              every unmount and every close of a written non-cached open do.
//
// Either way the open keeps the non-cached alignment rules the driver sees.
// Set once, before any disk is mounted; opens made earlier keep their mode.
#pragma once

namespace host::fs {

enum class CacheMode { None, Writeback };

void SetCacheMode(CacheMode mode);
CacheMode CurrentCacheMode();

}  // namespace host::fs
