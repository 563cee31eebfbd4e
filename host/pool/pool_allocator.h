// The pool: every live allocation with its tag, size and kind, the per-tag
// accounting, and the checks a verifier makes on frees. The exported pool
// routines and the accounting queries both go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/pool/pool_accounting.h"
#include "nt_base.h"

namespace host::pool {

// Fill bytes: fresh memory is never zero, so code that relies on zeroed pool
// reads garbage; freed memory is overwritten before it is released.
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

private:
    struct Block {
        std::size_t size = 0;         // as asked
        ULONG tag = 0;
        bool nonPaged = false;
        std::size_t mappingLength = 0;  // non-paged: the locked mapping's length
    };
    struct FreedBlock {
        std::size_t size = 0;
        ULONG tag = 0;
        unsigned long long sequence = 0;  // which free of the address this was
    };

    PoolAllocator() = default;

    // The live block that contains `address`, or end().
    std::map<std::uintptr_t, Block>::iterator Containing(std::uintptr_t address);
    void Remember(std::uintptr_t address, const Block& block);
    void Forget(std::uintptr_t address);
    [[noreturn]] void BadFree(std::uintptr_t address, ULONG tag);

    std::mutex mutex_;
    std::map<std::uintptr_t, Block> live_;
    std::map<ULONG, TagUsage> usage_;
    // Recently freed addresses, so a second free of one says "double free".
    std::map<std::uintptr_t, FreedBlock> freed_;
    std::deque<std::pair<std::uintptr_t, unsigned long long>> freedOrder_;
    unsigned long long frees_ = 0;
};

// "'FILE' (0x454C4946)".
std::string DescribeTag(ULONG tag);

}  // namespace host::pool
