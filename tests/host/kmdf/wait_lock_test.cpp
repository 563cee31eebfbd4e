// Conformance of wait locks: mutual exclusion, a zero timeout that tries
// (also at DISPATCH_LEVEL) and a timeout that expires while the lock is
// held, and the stops for a release without ownership and for a wait at
// DISPATCH_LEVEL; and the test control that tells a staged race when a
// thread waits for a held lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_kmdf_driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using WaitLocks = KmdfDriverTest;

TEST_F(WaitLocks, AZeroTimeoutTakesAFreeLockAndTimesOutOnAHeldOneAtAnyIrqlUpToDispatch)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    LONGLONG zero = 0;
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        ASSERT_NT_SUCCESS(WdfWaitLockAcquire(lock, &zero));
        WdfWaitLockRelease(lock);
    }
    ASSERT_NT_SUCCESS(WdfWaitLockAcquire(lock, nullptr));
    NTSTATUS elsewhere = STATUS_PENDING;
    OnOtherThread([&] {
        IrqlScope dispatch(DISPATCH_LEVEL);
        elsewhere = WdfWaitLockAcquire(lock, &zero);
    });
    EXPECT_NT_STATUS(STATUS_TIMEOUT, elsewhere);
    WdfWaitLockRelease(lock);
    OnOtherThread([&] {
        elsewhere = WdfWaitLockAcquire(lock, &zero);
        WdfWaitLockRelease(lock);
    });
    EXPECT_NT_SUCCESS(elsewhere);
}

TEST_F(WaitLocks, ARelativeTimeoutExpiresWhileAnotherThreadHoldsTheLock)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    ASSERT_NT_SUCCESS(WdfWaitLockAcquire(lock, nullptr));
    NTSTATUS elsewhere = STATUS_PENDING;
    OnOtherThread([&] {
        LONGLONG tenMilliseconds = -10 * 10000;
        elsewhere = WdfWaitLockAcquire(lock, &tenMilliseconds);
    });
    EXPECT_NT_STATUS(STATUS_TIMEOUT, elsewhere);
    WdfWaitLockRelease(lock);
}

using WaitLocksConcurrency = KmdfDriverTest;

TEST_F(WaitLocksConcurrency, OnlyOneThreadAtATimeHoldsTheLock)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    constexpr int kRounds = 2000;
    long counter = 0;  // guarded by the wait lock alone
    int inside = 0;
    int overlaps = 0;
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_NT_SUCCESS(WdfWaitLockAcquire(lock, nullptr));
            overlaps += ++inside != 1;
            ++counter;
            --inside;
            WdfWaitLockRelease(lock);
        }
    };
    std::thread a(work);
    std::thread b(work);
    std::thread c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(3L * kRounds, counter);
    EXPECT_EQ(0, overlaps);
}

// A thread is counted as a waiter from the moment it waits for the held
// lock until it has the lock; a try with a zero timeout is never counted.
TEST_F(WaitLocksConcurrency, AThreadWaitingForAHeldLockIsCountedUntilItHoldsIt)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    unsigned before = host::kmdf::WaitLockWaiters();
    ASSERT_NT_SUCCESS(WdfWaitLockAcquire(lock, nullptr));
    LONGLONG zero = 0;
    OnOtherThread([&] { EXPECT_NT_STATUS(STATUS_TIMEOUT, WdfWaitLockAcquire(lock, &zero)); });
    EXPECT_EQ(before, host::kmdf::WaitLockWaiters()) << "a try was counted";

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        EXPECT_NT_SUCCESS(WdfWaitLockAcquire(lock, nullptr));
        acquired = true;
        WdfWaitLockRelease(lock);
    });
    EXPECT_TRUE(host::kmdf::WaitUntilWaitLockWaiters(before + 1)) << "the second thread never waited";
    EXPECT_FALSE(acquired.load()) << "the lock was taken while held";
    WdfWaitLockRelease(lock);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(before, host::kmdf::WaitLockWaiters());
}

using WaitLocksDeathTest = KmdfDriverTest;

TEST_F(WaitLocksDeathTest, ReleasingALockTheThreadDoesNotHoldStops)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    EXPECT_DEATH(WdfWaitLockRelease(lock),
                 "STOP 0x0000010D .*WdfWaitLockRelease: wait lock 0x[0-9a-f]+ released by a thread that "
                 "does not hold it");
    EXPECT_DEATH(
        {
            OnOtherThread([&] { WdfWaitLockAcquire(lock, nullptr); });
            WdfWaitLockRelease(lock);
        },
        "STOP 0x0000010D .*WdfWaitLockRelease");
}

TEST_F(WaitLocksDeathTest, WaitingAtDispatchLevelStops)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    EXPECT_DEATH(
        {
            IrqlScope dispatch(DISPATCH_LEVEL);
            WdfWaitLockAcquire(lock, nullptr);
        },
        "STOP 0x0000000A .*WdfWaitLockAcquire called at IRQL 2");
    EXPECT_DEATH(
        {
            IrqlScope dispatch(DISPATCH_LEVEL);
            LONGLONG oneSecond = -10000000;
            WdfWaitLockAcquire(lock, &oneSecond);
        },
        "STOP 0x0000000A .*WdfWaitLockAcquire called at IRQL 2");
}

TEST_F(WaitLocksDeathTest, AcquiringALockTheThreadHoldsStopsInsteadOfHanging)
{
    ASSERT_NT_SUCCESS(Load());
    WDFWAITLOCK lock = TestDriver().lock;
    EXPECT_DEATH(
        {
            WdfWaitLockAcquire(lock, nullptr);
            WdfWaitLockAcquire(lock, nullptr);
        },
        "STOP 0x0000010D .*acquired again by the thread that holds it");
}

}  // namespace
}  // namespace host::test
