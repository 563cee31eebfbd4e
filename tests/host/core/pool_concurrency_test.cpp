// The pool under concurrent allocation and freeing: the accounting of every
// tag comes back to nothing, and no block is handed out twice.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/test_control.h"
#include "pool.h"

namespace {

TEST(PoolConcurrency, AllocationsFromManyThreadsAreAccountedAndDistinct)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    unsigned long before = host::pool::OutstandingCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            ULONG tag = 0x30304C50 + (ULONG(t) << 24);  // "PL0<t>"
            std::vector<unsigned char*> blocks;
            for (int i = 0; i < kRounds; ++i) {
                POOL_TYPE type = i % 8 == 0 ? NonPagedPoolNx : PagedPool;
                auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(type, 64 + i, tag));
                ASSERT_NE(p, nullptr);
                std::memset(p, t, 64 + i);  // a block shared with another thread would be overwritten
                blocks.push_back(p);
            }
            for (int i = 0; i < kRounds; ++i) {
                for (int k = 0; k < 64 + i; ++k) {
                    ASSERT_EQ(blocks[i][k], t);
                }
                ExFreePoolWithTag(blocks[i], tag);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(host::pool::OutstandingCount(), before);
}

}  // namespace
