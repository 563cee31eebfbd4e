// Events, timers and waits on the host clock. A test speeds the clock up, so
// the platform durations asked for (100 ms) pass in a fraction of the time.
#include <gtest/gtest.h>

#include "host/ke/clock.h"
#include "host/test_control.h"
#include "ke.h"
#include "tests/host/core/core_fixture.h"
#include "tests/support/status_assertions.h"

namespace {

// Checks single-threaded rules for events, timers and waits: what a wait returns, what state it
// leaves, and how much platform time passes. Tests that let time pass speed up the host clock and
// measure on that same clock, so their limits hold at any speed. Where a timer must not expire, it
// is set an hour ahead and cancelled before it goes out of scope. Death tests cover the calls that
// stop the system.
constexpr LONGLONG kMillisecond = 10 * 1000;  // in 100-ns units

// Negates the duration because a negative time means "from now" and a positive one is absolute.
// Relative(100 * kMillisecond) gives -1,000,000.
LARGE_INTEGER Relative(LONGLONG units)
{
    LARGE_INTEGER value;
    value.QuadPart = -units;
    return value;
}

class DispatcherConformance : public host::test::CoreTest {};

TEST_F(DispatcherConformance, ANotificationEventStaysSignalledForEveryWait)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A timeout of zero tests the state and returns at once.
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    // The return value is the state before the set, here 0 for unsignalled.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    // If the earlier wait had reset the event, this one without a timeout would never return.
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1) << "the previous state";
    KeClearEvent(&event);
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
}

TEST_F(DispatcherConformance, ASynchronizationEventResetsOnTheWaitItSatisfies)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    // Reads the state from the header directly, so the check does not itself consume a signal.
    EXPECT_EQ(event.Header.SignalState, 0);
}

TEST_F(DispatcherConformance, AWaitWithATimeoutOnAnUnsignalledEventTimesOutAfterThatMuchPlatformTime)
{
    host::clock::SetSpeedup(1000);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = Relative(100 * kMillisecond);
    long long before = host::clock::Now100ns();
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout));
    // Both readings are platform time, so the limit is 1,000,000 units although only about 0.1 ms
    // of real time need pass.
    EXPECT_GE(host::clock::Now100ns() - before, 100 * kMillisecond);
}

TEST_F(DispatcherConformance, AnAbsoluteTimeoutInThePastPollsOnly)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER past;
    // A positive value is an absolute time, and 1 is the earliest possible instant after the
    // clock's origin, long gone.
    past.QuadPart = 1;
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past));
}

TEST_F(DispatcherConformance, AOneHundredMillisecondTimerSleepCompletesAtSpeedUp)
{
    host::clock::SetSpeedup(1000);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    long long before = host::clock::Now100ns();
    // False means the timer was not already set.
    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(100 * kMillisecond), 0, NULL));
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr));
    EXPECT_GE(host::clock::Now100ns() - before, 100 * kMillisecond);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer set";
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll))
        << "a notification timer stays signalled";
}

TEST_F(DispatcherConformance, AnAbsoluteDueTimeExpiresAtThatPlatformTime)
{
    host::clock::SetSpeedup(1000);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    // Positive, so this is a point on the host clock and not a duration.
    due.QuadPart = host::clock::Now100ns() + 50 * kMillisecond;
    KeSetTimerEx(&timer, due, 0, NULL);
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr));
    EXPECT_GE(host::clock::Now100ns(), due.QuadPart);
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll))
        << "a synchronization timer resets on the wait it satisfies";
}

TEST_F(DispatcherConformance, SettingASetTimerAgainReportsItAndMovesItsDueTime)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    // The clock runs at real speed here, so an hour keeps the timer from expiring during the test.
    EXPECT_FALSE(KeSetTimerEx(&timer, Relative(3600 * 1000 * kMillisecond), 0, NULL));
    EXPECT_TRUE(KeSetTimerEx(&timer, Relative(3600 * 1000 * kMillisecond), 0, NULL));
    EXPECT_TRUE(KeCancelTimer(&timer));
    // The first cancel took the timer out, so there is nothing left to cancel.
    EXPECT_FALSE(KeCancelTimer(&timer));
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll))
        << "a cancelled timer never signals";
}

TEST_F(DispatcherConformance, SettingAnExpiredTimerMakesItUnsignalledUntilItExpiresAgain)
{
    host::clock::SetSpeedup(1000);
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeSetTimerEx(&timer, Relative(kMillisecond), 0, NULL);
    ASSERT_NT_SUCCESS(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr));
    // The timer is still signalled from its first expiry, since a notification timer is not reset
    // by a wait. Setting it must clear that state, or the poll below would succeed.
    KeSetTimerEx(&timer, Relative(3600 * 1000 * kMillisecond), 0, NULL);
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_TIMEOUT, KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll));
    // The timer is a local variable, so it must not still be set when the test returns.
    KeCancelTimer(&timer);
}

TEST_F(DispatcherConformance, APollAtDispatchLevelIsAllowed)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // Only waits that cannot block are allowed at this level, which is why the timeout below is
    // zero.
    host::IrqlScope dispatch(DISPATCH_LEVEL);
    LARGE_INTEGER poll{};
    EXPECT_NT_STATUS(STATUS_SUCCESS, KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll));
    // The previous state is 1, since the satisfied poll did not reset the notification event.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
}

// A wait that could end otherwise than signalled (timed, alertable, or in
// user mode) returns an injected failure without waiting; a kernel-mode
// wait with neither has no failure on the platform, so a planned failure
// does not fire and the wait ends signalled.
TEST_F(DispatcherConformance, AnInjectedWaitFailureIsReturnedOnlyWhereThePlatformHasOne)
{
    LARGE_INTEGER hour;
    // One hour: 3,600 seconds of 10,000,000 units each.
    hour.QuadPart = -36000000000LL;
    struct Row {
        const char* what;
        KPROCESSOR_MODE mode;
        BOOLEAN alertable;
        PLARGE_INTEGER timeout;
        NTSTATUS expected;
    } rows[] = {
        {"timed", KernelMode, FALSE, &hour, STATUS_CANCELLED},
        {"alertable", KernelMode, TRUE, nullptr, STATUS_CANCELLED},
        {"user mode", UserMode, FALSE, nullptr, STATUS_CANCELLED},
        {"kernel mode, untimed, not alertable", KernelMode, FALSE, nullptr, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        // Drops the previous row's plan, so each row starts with its own failure on the first
        // wait.
        host::fault::Reset();
        host::fault::FailOnCall("KeWaitForSingleObject", 1, STATUS_CANCELLED);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        if (row.expected == STATUS_SUCCESS) {
            KeSetEvent(&event, 0, FALSE);  // the wait really waits: it must find the event set
        }
        // In the three failing rows the event is never set, so a success could not come from the
        // event. The two without a timeout would hang if the failure did not fire.
        EXPECT_NT_STATUS(row.expected, KeWaitForSingleObject(&event, Executive, row.mode, row.alertable, row.timeout))
            << row.what;
    }
    host::fault::Reset();
}

TEST_F(DispatcherConformance, TheClockKeepsRunningForwardAcrossSpeedChanges)
{
    long long first = host::clock::Now100ns();
    host::clock::SetSpeedup(1000);
    long long second = host::clock::Now100ns();
    host::clock::SetSpeedup(1);
    long long third = host::clock::Now100ns();
    // Equality is allowed because two readings taken close together may fall on the same tick.
    EXPECT_LE(first, second);
    EXPECT_LE(second, third);
    EXPECT_EQ(host::clock::Speedup(), 1.0);
    host::clock::SetSpeedup(250);
    // 100 ms at a speed-up of 250 is 0.4 ms, or 400 microseconds.
    EXPECT_EQ(host::clock::ToRealTime(100 * kMillisecond), std::chrono::microseconds(400));
}

using DispatcherDeathTest = host::test::CoreTest;

TEST_F(DispatcherDeathTest, ABlockingWaitAboveApcLevelStops)
{
    KEVENT event;
    // The event starts signalled, so the wait would not need to block. The stop depends on the
    // level and the timeout, not on the event's state.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        },
        "STOP 0x0000000A .*KeWaitForSingleObject called at IRQL 2 \\(DISPATCH_LEVEL\\) with a timeout that is not zero");
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            LARGE_INTEGER timeout = Relative(kMillisecond);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
        },
        "STOP 0x0000000A .*KeWaitForSingleObject");
}

TEST_F(DispatcherDeathTest, APeriodicTimerOrATimerDpcIsOutsideTheSubset)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    EXPECT_DEATH(KeSetTimerEx(&timer, Relative(kMillisecond), 10, NULL), "STOP 0x484F5354 .*a periodic timer");
    // Any pointer that is not null will do as the DPC, because the call must stop before using it.
    EXPECT_DEATH(KeSetTimerEx(&timer, Relative(kMillisecond), 0, reinterpret_cast<PKDPC>(&timer)),
                 "STOP 0x484F5354 .*a timer DPC");
}

TEST_F(DispatcherDeathTest, WaitingOnSomethingThatIsNotAnEventOrTimerIsOutsideTheSubset)
{
    KEVENT notAnObject;
    // Only the type field is filled in, so the stop must be decided from it.
    notAnObject.Header.Type = 5;
    EXPECT_DEATH(KeWaitForSingleObject(&notAnObject, Executive, KernelMode, FALSE, nullptr),
                 "STOP 0x484F5354 .*not an initialised event or timer");
}

TEST_F(DispatcherDeathTest, InitialisingATimerThatIsStillSetStops)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeSetTimerEx(&timer, Relative(3600 * 1000 * kMillisecond), 0, NULL);
    EXPECT_DEATH(KeInitializeTimerEx(&timer, NotificationTimer),
                 "STOP 0x000000C4 .*KeInitializeTimerEx on a timer that is still set");
    // The stop happened in the child process, so the timer is still set here and must be cancelled
    // before it goes out of scope.
    KeCancelTimer(&timer);
}

}  // namespace
