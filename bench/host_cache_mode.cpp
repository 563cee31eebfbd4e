// The in-process stack's cache mode: the host's own setting.
#include "bench/host_cache_mode.h"

#include "host/fs/cache_mode.h"

namespace marovel::bench {

bool SetHostCacheMode(bool writeback)
{
    host::fs::SetCacheMode(writeback ? host::fs::CacheMode::Writeback : host::fs::CacheMode::None);
    return true;
}

}  // namespace marovel::bench
