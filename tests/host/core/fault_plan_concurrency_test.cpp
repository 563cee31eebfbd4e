// The fault plan under concurrent calls: every call is counted once and a
// planned failure fires exactly once, whichever thread makes the call. And
// its gates: the n-th call from now waits where it consults the plan until
// the test releases it, whether the routine can fail or only counts.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/fault/fault_plan.h"
#include "host/test_control.h"

namespace {

// A routine's consultation of the plan, as one that can fail and as one
// that only counts (each returns whether the call was made to fail).
struct Consultation {
    const char* what;
    const char* routine;
    bool (*consult)(const char* routine);
};
const Consultation kConsultations[] = {
    {"ShouldFail", "ZwReadFile",
     [](const char* routine) {
         NTSTATUS status = STATUS_SUCCESS;
         return host::fault::ShouldFail(routine, &status);
     }},
    {"Observe", "KeSetEvent",
     [](const char* routine) {
         host::fault::Observe(routine);
         return false;
     }},
};

TEST(GateConcurrency, TheNthCallFromNowWaitsAtItsGateUntilReleasedAndTheOthersPass)
{
    for (const Consultation& c : kConsultations) {
        SCOPED_TRACE(c.what);
        host::fault::Reset();
        c.consult(c.routine);  // before the gate is set: not counted towards it
        host::fault::HoldOnCall(c.routine, 2);
        std::atomic<int> passed{0};
        std::thread caller([&] {
            for (int i = 0; i < 3; ++i) {
                EXPECT_FALSE(c.consult(c.routine)) << "a gate made a call fail";
                ++passed;
            }
        });
        bool held = host::fault::WaitUntilHeld(c.routine);
        EXPECT_TRUE(held) << "the second call never arrived at the gate";
        if (held) {
            EXPECT_EQ(passed.load(), 1) << "the first call from now waited, or the second went through";
        }
        host::fault::Release(c.routine);
        caller.join();
        EXPECT_EQ(passed.load(), 3) << "the call after the gated one waited";
        EXPECT_EQ(host::fault::CallCount(c.routine), 4u);
    }
    host::fault::Reset();
}

// A gate released before its call comes is lifted; Reset lets a held call go.
TEST(GateConcurrency, AGateReleasedEarlyHoldsNothingAndResetReleasesAHeldCall)
{
    host::fault::Reset();
    host::fault::HoldOnCall("ZwClose", 1);
    host::fault::Release("ZwClose");
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_FALSE(host::fault::ShouldFail("ZwClose", &status));

    host::fault::HoldOnCall("ZwClose", 1);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        NTSTATUS ignored = STATUS_SUCCESS;
        host::fault::ShouldFail("ZwClose", &ignored);
        returned = true;
    });
    EXPECT_TRUE(host::fault::WaitUntilHeld("ZwClose"));
    EXPECT_FALSE(returned.load());
    host::fault::Reset();
    caller.join();
    EXPECT_TRUE(returned.load());
}

TEST(FaultPlanConcurrency, CallsFromManyThreadsAreEachCountedAndOnePlannedFailureFiresOnce)
{
    host::fault::Reset();
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 500;
    host::fault::FailOnCall("ZwWriteFile", 1234, STATUS_DISK_FULL);
    host::fault::StartRecording();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                NTSTATUS status;
                if (host::fault::ShouldFail("ZwWriteFile", &status)) {
                    EXPECT_EQ(status, STATUS_DISK_FULL);
                    ++failures;
                }
                host::fault::Observe("ExFreePoolWithTag");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(host::fault::CallCount("ZwWriteFile"), unsigned(kThreads * kCallsEach));
    EXPECT_EQ(host::fault::CallCount("ExFreePoolWithTag"), unsigned(kThreads * kCallsEach));
    EXPECT_EQ(host::fault::StopRecording().size(), std::size_t(2 * kThreads * kCallsEach));
    host::fault::Reset();
}

}  // namespace
