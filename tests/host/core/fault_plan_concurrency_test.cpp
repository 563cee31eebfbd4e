// The fault plan under concurrent calls: every call is counted once and a
// planned failure fires exactly once, whichever thread makes the call.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/fault/fault_plan.h"
#include "host/test_control.h"

namespace {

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
