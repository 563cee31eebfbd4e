// Waits across threads: a set event wakes its waiters, a synchronization
// event releases one waiter per set, a timer wakes a waiter, and a speed-up
// that comes during a wait shortens it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/test_control.h"
#include "ke.h"
#include "tests/host/core/core_fixture.h"
#include "tests/support/status_assertions.h"

namespace {

// Exercises events and timers with real threads, mostly one side waiting while the test thread
// sets, times or speeds up the clock. Results pass back through atomics or through plain variables
// read only after a join. Times are in 100-ns units, 10,000 to the millisecond, and a negative
// value is relative to now.
constexpr LONGLONG kMillisecond = 10 * 1000;

class DispatcherConcurrency : public host::test::CoreTest {};

TEST_F(DispatcherConcurrency, SettingANotificationEventWakesEveryWaiter)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
                ++woken;
            }
        });
    }
    // Some threads may not have reached their wait yet. That does no harm, because a notification
    // event stays signalled and late waiters pass too.
    KeSetEvent(&event, 0, FALSE);
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(woken.load(), 4);
}

TEST_F(DispatcherConcurrency, EachSetOfASynchronizationEventReleasesOneWaiter)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    // Each waiter sets this after raising `passed`, so once the test thread has waited on it the
    // count is up to date.
    KEVENT released;
    KeInitializeEvent(&released, SynchronizationEvent, FALSE);
    constexpr int kWaiters = 3;
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            ++passed;
            KeSetEvent(&released, 0, FALSE);
        });
    }
    for (int i = 1; i <= kWaiters; ++i) {
        // The event holds only one signal, so two sets with no wait between them would merge and
        // leave a waiter blocked. Waiting on `released` before the next set prevents that.
        KeSetEvent(&event, 0, FALSE);
        ASSERT_NT_SUCCESS(KeWaitForSingleObject(&released, Executive, KernelMode, FALSE, nullptr));
        // A second waiter could only pass on a signal that is not there.
        LARGE_INTEGER poll{};
        EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&released, Executive, KernelMode, FALSE, &poll));
        EXPECT_EQ(passed.load(), i);
    }
    for (auto& t : waiters) {
        t.join();
    }
}

TEST_F(DispatcherConcurrency, ATimerExpiringWakesAThreadWaitingOnIt)
{
    host::clock::SetSpeedup(100);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    // Not atomic, since only the waiter writes it and the test reads it after the join.
    NTSTATUS status = STATUS_PENDING;
    std::thread waiter([&] { status = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr); });
    LARGE_INTEGER due;
    // 20 ms of platform time, or 0.2 ms of real time at a speed-up of 100. If the timer expires
    // before the thread waits, it stays signalled until that wait takes the signal.
    due.QuadPart = -20 * kMillisecond;
    KeSetTimerEx(&timer, due, 0, NULL);
    waiter.join();
    EXPECT_NT_STATUS(STATUS_SUCCESS, status);
}

TEST_F(DispatcherConcurrency, ASpeedUpDuringAWaitShortensTheRestOfIt)
{
    // An hour of platform time: at real speed the test would never end.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -3600LL * 1000 * kMillisecond;
        // Set just before the wait, so the speed-up may come slightly before it or during it. The
        // wait times out in both cases.
        waiting = true;
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    // At this speed an hour of platform time takes 3.6 microseconds.
    host::clock::SetSpeedup(1e9);
    waiter.join();
    EXPECT_NT_STATUS(STATUS_TIMEOUT, status);
}

TEST_F(DispatcherConcurrency, ManyTimersSetFromManyThreadsAllExpire)
{
    host::clock::SetSpeedup(1000);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> expired{0};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                KTIMER timer;
                KeInitializeTimerEx(&timer, NotificationTimer);
                LARGE_INTEGER due;
                // The remainder runs from 0 to 3, so due times are 1 to 4 ms: thread 7 in round 4
                // has 11 % 4 = 3 and waits 4 ms. The threads thus set overlapping timers with
                // mixed due times.
                due.QuadPart = -(1 + (i + round) % 4) * kMillisecond;
                KeSetTimerEx(&timer, due, 0, NULL);
                // The wait has no timeout, so the timer has expired before it goes out of scope at
                // the end of the round.
                if (KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) {
                    ++expired;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(expired.load(), kThreads * 5);
}

}  // namespace
