// System worker threads: items run at PASSIVE_LEVEL on threads of their own,
// the pool grows when every thread is busy, and Drain waits for every item.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "host/ke/system_workers.h"
#include "host/test_control.h"
#include "ke.h"

namespace {

TEST(WorkersConcurrency, AnItemRunsAtPassiveLevelOnAnotherThread)
{
    std::promise<std::pair<KIRQL, std::thread::id>> seen;
    host::workers::Queue([&] { seen.set_value({KeGetCurrentIrql(), std::this_thread::get_id()}); });
    auto [irql, thread] = seen.get_future().get();
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(WorkersConcurrency, AnItemQueuedFromDispatchLevelStillRunsAtPassiveLevel)
{
    std::promise<KIRQL> seen;
    {
        host::IrqlScope dispatch(DISPATCH_LEVEL);
        host::workers::Queue([&] { seen.set_value(KeGetCurrentIrql()); });
    }
    EXPECT_EQ(seen.get_future().get(), PASSIVE_LEVEL);
}

TEST(WorkersConcurrency, TheThreadsGrowWhenEveryOneIsBusy)
{
    // Each item blocks until the last has started: with fewer threads than
    // items, the last would never start. The shared deadline only keeps a
    // broken pool from hanging the test; it is not a speed target.
    constexpr int kItems = 12;
    std::atomic<int> started{0};
    std::atomic<int> gaveUp{0};
    std::promise<void> allStarted;
    std::shared_future<void> go = allStarted.get_future().share();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kItems; ++i) {
        host::workers::Queue([&, go] {
            if (++started == kItems) {
                allStarted.set_value();
            }
            if (go.wait_until(deadline) != std::future_status::ready) {
                ++gaveUp;
            }
        });
    }
    host::workers::Drain();
    EXPECT_EQ(started.load(), kItems);
    EXPECT_EQ(gaveUp.load(), 0) << "items waited for a thread that was never added";
}

TEST(WorkersConcurrency, DrainWaitsForItemsQueuedByOtherItems)
{
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
        host::workers::Queue([&] {
            host::workers::Queue([&] { ++ran; });
            ++ran;
        });
    }
    host::workers::Drain();
    EXPECT_EQ(ran.load(), 40);
}

TEST(WorkersConcurrency, AnItemMayDrainTheOthers)
{
    std::atomic<int> ran{0};
    std::promise<int> seenByDrainer;
    for (int i = 0; i < 5; ++i) {
        host::workers::Queue([&] { ++ran; });
    }
    host::workers::Queue([&] {
        host::workers::Drain();
        seenByDrainer.set_value(ran.load());
    });
    EXPECT_EQ(seenByDrainer.get_future().get(), 5);
    host::workers::Drain();
}

TEST(WorkersDeathTest, AnItemReturningAtRaisedIrqlStops)
{
    EXPECT_DEATH(
        {
            host::workers::Queue([] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
            });
            host::workers::Drain();
        },
        "STOP 0x000000E1 \\(WORKER_THREAD_RETURNED_AT_BAD_IRQL\\): a work item returned at IRQL 2");
}

}  // namespace
