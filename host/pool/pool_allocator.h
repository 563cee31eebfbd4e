// The pool: every live allocation with its tag, size and kind, the per-tag
// accounting, the checks a verifier makes on frees, and the memory freed
// blocks leave behind, kept for the next request of their size class. The
// exported pool routines and the accounting queries both go through it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/pool/node_recycler.h"
#include "host/test_control.h"
#include "nt_base.h"

namespace host::pool {

// Fill bytes, while fill patterns are on: fresh memory is never zero, so code
// that relies on zeroed pool reads garbage; freed memory is overwritten
// before it is kept or released.
constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;

class PoolAllocator {
public:
    static PoolAllocator& Instance();

    // NULL when the memory cannot be had (or, non-paged, cannot be locked).
    void* Allocate(bool nonPaged, std::size_t size, ULONG tag);
    // Bug-checks a free the real pool or its verifier would stop on.
    void Free(void* p, ULONG tag);

    std::map<std::string, TagUsage> Outstanding();
    unsigned long OutstandingCount();
    bool IsLockedNonPaged(const void* p);
    void SetFillPatterns(bool on) { fills_.store(on, std::memory_order_relaxed); }

private:
    struct Block {
        std::size_t size = 0;      // as asked
        std::size_t capacity = 0;  // of the memory behind it: its size class
        ULONG tag = 0;
        bool nonPaged = false;
    };
    struct FreedBlock {
        std::size_t size = 0;
        ULONG tag = 0;
        unsigned long long sequence = 0;  // which free of the address this was
    };
    // Freed memory of one pool kind, by size class.
    struct Cache {
        std::unordered_map<std::size_t, std::vector<void*>> blocks;
        std::size_t bytes = 0;
    };

    PoolAllocator();

    // Lock held: kept memory of the class of `capacity` bytes, or NULL.
    void* TakeKept(bool nonPaged, std::size_t capacity);
    // No lock: new memory of `capacity` bytes from the system, or NULL.
    static void* FromSystem(bool nonPaged, std::size_t capacity);
    // Lock held: keeps the memory for its class; false when the cache is
    // full (the caller gives it back to the system, outside the lock).
    bool Keep(void* p, bool nonPaged, std::size_t capacity);
    template <class Key, class Value>
    using RecycledMap = std::map<Key, Value, std::less<Key>, RecyclingAllocator<std::pair<const Key, Value>>>;
    using LiveMap = RecycledMap<std::uintptr_t, Block>;

    // The live block that contains `address`, or end().
    LiveMap::iterator Containing(std::uintptr_t address);
    void Remember(std::uintptr_t address, const Block& block);
    void Forget(std::uintptr_t address);
    [[noreturn]] void BadFree(std::uintptr_t address, ULONG tag);

    std::atomic<bool> fills_;
    // mutex_ guards the members after it. The maps' nodes are recycled, so
    // that a block's allocation and free cost no call into the C library.
    std::mutex mutex_;
    NodeRecycler liveNodes_;
    NodeRecycler usageNodes_;
    NodeRecycler freedNodes_;
    LiveMap live_{RecyclingAllocator<LiveMap::value_type>(&liveNodes_)};
    RecycledMap<ULONG, TagUsage> usage_{RecyclingAllocator<std::pair<const ULONG, TagUsage>>(&usageNodes_)};
    Cache paged_;
    Cache nonPaged_;
    // Recently freed addresses, so a second free of one says "double free".
    RecycledMap<std::uintptr_t, FreedBlock> freed_{
        RecyclingAllocator<std::pair<const std::uintptr_t, FreedBlock>>(&freedNodes_)};
    std::deque<std::pair<std::uintptr_t, unsigned long long>> freedOrder_;
    unsigned long long frees_ = 0;
};

// "'FILE' (0x454C4946)".
std::string DescribeTag(ULONG tag);

// The size class a request of `size` bytes is served from: 16-byte steps up
// to 256 bytes, then four classes per doubling (a request wastes less than
// a quarter); a page or more, whole pages; non-paged memory is whole pages
// always. 0 when `size` is beyond any class.
std::size_t SizeClass(bool nonPaged, std::size_t size);

}  // namespace host::pool
