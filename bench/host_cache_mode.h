// The host's cache mode for the in-process stack: none (non-cached opens are
// O_DIRECT) or writeback (the page cache, made durable at flush and close).
#pragma once

namespace marovel::bench {

// Sets the mode before any disk is mounted. Returns false when this build
// has no such mode.
bool SetHostCacheMode(bool writeback);

}  // namespace marovel::bench
