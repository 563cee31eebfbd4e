// The fault plan: the n-th call from now fails with the chosen status, a
// failure can be permanent until Reset, calls can be recorded, and
// Observe-only routines count but never fail. Gates: the concurrency tests.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/fault/fault_plan.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace {

class FaultPlan : public ::testing::Test {
protected:
    void SetUp() override { host::fault::Reset(); }
    void TearDown() override { host::fault::Reset(); }

    // What the n calls of `routine` report: STATUS_SUCCESS when not failed.
    static std::vector<NTSTATUS> Outcomes(const char* routine, int n)
    {
        std::vector<NTSTATUS> outcomes;
        for (int i = 0; i < n; ++i) {
            NTSTATUS status = STATUS_SUCCESS;
            host::fault::ShouldFail(routine, &status);
            outcomes.push_back(status);
        }
        return outcomes;
    }
};

TEST_F(FaultPlan, TheNthCallFromNowFailsOnceWithTheChosenStatus)
{
    Outcomes("ZwReadFile", 3);  // calls before the plan do not count towards it
    host::fault::FailOnCall("ZwReadFile", 2, STATUS_IO_DEVICE_ERROR);
    std::vector<NTSTATUS> expected = {STATUS_SUCCESS, STATUS_IO_DEVICE_ERROR, STATUS_SUCCESS, STATUS_SUCCESS};
    EXPECT_EQ(Outcomes("ZwReadFile", 4), expected);
}

TEST_F(FaultPlan, OnlyTheNamedRoutineFails)
{
    host::fault::FailOnCall("ZwReadFile", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(Outcomes("ZwWriteFile", 1), std::vector<NTSTATUS>{STATUS_SUCCESS});
    EXPECT_EQ(Outcomes("ZwReadFile", 1), std::vector<NTSTATUS>{STATUS_IO_DEVICE_ERROR});
}

TEST_F(FaultPlan, SeveralPlannedCallsOfOneRoutineEachFail)
{
    host::fault::FailOnCall("ZwClose", 1, STATUS_INVALID_HANDLE);
    host::fault::FailOnCall("ZwClose", 3, STATUS_ACCESS_DENIED);
    std::vector<NTSTATUS> expected = {STATUS_INVALID_HANDLE, STATUS_SUCCESS, STATUS_ACCESS_DENIED};
    EXPECT_EQ(Outcomes("ZwClose", 3), expected);
}

TEST_F(FaultPlan, AFailureForEveryCallLastsUntilReset)
{
    host::fault::FailAlways("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES);
    std::vector<NTSTATUS> failing(3, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Outcomes("IoCreateDevice", 3), failing);
    host::fault::Reset();
    EXPECT_EQ(Outcomes("IoCreateDevice", 1), std::vector<NTSTATUS>{STATUS_SUCCESS});
}

TEST_F(FaultPlan, CountsCallsOfBothKindsSinceReset)
{
    Outcomes("ZwReadFile", 2);
    host::fault::Observe("ExFreePoolWithTag");
    EXPECT_EQ(host::fault::CallCount("ZwReadFile"), 2u);
    EXPECT_EQ(host::fault::CallCount("ExFreePoolWithTag"), 1u);
    EXPECT_EQ(host::fault::CallCount("NeverCalled"), 0u);
    host::fault::Reset();
    EXPECT_EQ(host::fault::CallCount("ZwReadFile"), 0u);
}

TEST_F(FaultPlan, AnObservedRoutineNeverFailsAndIsKnownNotToBeAbleTo)
{
    host::fault::FailAlways("KeSetEvent", STATUS_UNSUCCESSFUL);
    host::fault::Observe("KeSetEvent");
    Outcomes("ZwReadFile", 1);
    EXPECT_FALSE(host::fault::CanFail("KeSetEvent"));
    EXPECT_TRUE(host::fault::CanFail("ZwReadFile"));
    host::fault::Reset();
    EXPECT_TRUE(host::fault::CanFail("ZwReadFile")) << "a property of the routine, kept across Reset";
}

TEST_F(FaultPlan, RecordsTheRoutinesCalledInOrderBetweenStartAndStop)
{
    Outcomes("BeforeRecording", 1);
    host::fault::StartRecording();
    Outcomes("ZwCreateFile", 1);
    host::fault::Observe("ExFreePoolWithTag");
    Outcomes("ZwCreateFile", 1);
    std::vector<std::string> recorded = host::fault::StopRecording();
    Outcomes("AfterRecording", 1);
    std::vector<std::string> expected = {"ZwCreateFile", "ExFreePoolWithTag", "ZwCreateFile"};
    EXPECT_EQ(recorded, expected);
    EXPECT_TRUE(host::fault::StopRecording().empty());
}

TEST_F(FaultPlan, ResetEndsARecordingAndForgetsIt)
{
    host::fault::StartRecording();
    Outcomes("ZwCreateFile", 1);
    host::fault::Reset();
    Outcomes("ZwClose", 1);
    EXPECT_TRUE(host::fault::StopRecording().empty());
}

using FaultPlanDeathTest = FaultPlan;

TEST_F(FaultPlanDeathTest, CallNumberZeroIsRefusedLoudly)
{
    EXPECT_DEATH(host::fault::FailOnCall("ZwClose", 0, STATUS_UNSUCCESSFUL), "calls count from 1");
}

}  // namespace

// With counting off, calls are not counted unless a rule or a recording asks
// the plan to watch them; a rule counts from its arming and, once used up,
// leaves the calls unwatched again.
TEST_F(FaultPlan, WithCountingOffOnlyArmedRulesAndRecordingsWatchCalls)
{
    struct Case {
        const char* name;
        void (*arm)();
        unsigned counted;  // of the three calls after arming
        NTSTATUS second;   // what the second call reports
    };
    const Case cases[] = {
        {"nothing armed", [] {}, 0, STATUS_SUCCESS},
        {"a failure on call 2", [] { host::fault::FailOnCall("ZwReadFile", 2, STATUS_IO_DEVICE_ERROR); }, 2,
         STATUS_IO_DEVICE_ERROR},
        {"a recording", [] { host::fault::StartRecording(); }, 3, STATUS_SUCCESS},
    };
    struct CountingBack {
        ~CountingBack() { host::fault::CountCalls(true); }
    } countingBack;
    host::fault::CountCalls(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::fault::Reset();
        Outcomes("ZwReadFile", 3);  // unwatched: not counted
        c.arm();
        std::vector<NTSTATUS> outcomes = Outcomes("ZwReadFile", 3);
        EXPECT_EQ(outcomes[1], c.second);
        EXPECT_EQ(host::fault::CallCount("ZwReadFile"), c.counted);
    }
}
