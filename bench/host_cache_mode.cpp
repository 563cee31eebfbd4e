#include "bench/host_cache_mode.h"

namespace marovel::bench {

bool SetHostCacheMode(bool writeback)
{
    return !writeback;
}

}  // namespace marovel::bench
