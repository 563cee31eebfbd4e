/*
 * Keeps one process-wide cache mode in a relaxed atomic: reading it orders no other memory.
 */
#include "host/fs/cache_mode.h"

#include <atomic>

namespace host::fs {
namespace {

std::atomic<CacheMode> mode{CacheMode::None};

}  // namespace

void SetCacheMode(CacheMode newMode)
{
    mode.store(newMode, std::memory_order_relaxed);
}

CacheMode CurrentCacheMode()
{
    return mode.load(std::memory_order_relaxed);
}

}  // namespace host::fs
