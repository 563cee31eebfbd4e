// IRQL: each thread starts at PASSIVE_LEVEL, raising and lowering are checked,
// and a routine called above its level stops the system naming itself.
#include <thread>

#include <gtest/gtest.h>

#include "host/test_control.h"
#include "ke.h"
#include "pool.h"

namespace {

TEST(IrqlConformance, AThreadStartsAtPassiveLevelAndRaisingReturnsTheOldLevel)
{
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // 0xFF is no level used here, so the check below also proves that the call wrote the old
    // level.
    KIRQL old = 0xFF;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KIRQL older = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &older);
    EXPECT_EQ(older, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Levels are undone in reverse order, each call taking the value its matching raise saved: 2
    // to 1, then 1 to 0.
    KeLowerIrql(older);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(IrqlConformance, AScopeRaisesOnlyItsOwnThreadAndRestoresOnExit)
{
    {
        // The inner braces end the scope object's life, and its destructor puts the level back
        // before the last check.
        host::IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(host::CurrentIrql(), DISPATCH_LEVEL);
        KIRQL other = 0xFF;
        // The join comes before the read of other, so the new thread's write is finished and
        // visible here.
        std::thread([&] { other = KeGetCurrentIrql(); }).join();
        EXPECT_EQ(other, PASSIVE_LEVEL);
    }
    EXPECT_EQ(host::CurrentIrql(), PASSIVE_LEVEL);
}

using IrqlDeathTest = ::testing::Test;

// The first check passes at its own level, so the stop names the second.
TEST_F(IrqlDeathTest, RequireIrqlAtMostAllowsTheLevelItselfAndStopsAboveIt)
{
    // A death test runs its statement in a child process, so the raised level never reaches the
    // tests that follow.
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            host::RequireIrqlAtMost(DISPATCH_LEVEL, "AtItsLevel");
            host::RequireIrqlAtMost(APC_LEVEL, "BelowTheCaller");
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\): BelowTheCaller called at IRQL 2");
}

TEST_F(IrqlDeathTest, PagedCodeAtDispatchLevelStops)
{
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            PAGED_CODE();
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\)");
}

TEST_F(IrqlDeathTest, APassiveOnlyRoutineCalledAtDispatchLevelStopsNamingItself)
{
    // The stop text carries the name passed in by the caller of the check, which is how a routine
    // comes to name itself.
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\): ZwClose called at IRQL 2 \\(DISPATCH_LEVEL\\)");
}

TEST_F(IrqlDeathTest, PagedPoolAtDispatchLevelStops)
{
    // The message includes the pool type because the level limit depends on it: non-paged pool may
    // still be allocated at DISPATCH_LEVEL.
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            ExAllocatePoolWithTag(PagedPool, 16, 0x74736554);
        },
        "STOP 0x0000000A .*ExAllocatePoolWithTag\\(PagedPool\\) called at IRQL 2");
}

TEST_F(IrqlDeathTest, RaisingToALowerLevelStops)
{
    // Going from 2 to 0 through the raising call has a stop code of its own, 0x09 rather than
    // 0x0A. The variable old may stay unset because the call does not return.
    EXPECT_DEATH(
        {
            host::IrqlScope dispatch(DISPATCH_LEVEL);
            KIRQL old;
            KeRaiseIrql(PASSIVE_LEVEL, &old);
        },
        "STOP 0x00000009 \\(IRQL_NOT_GREATER_OR_EQUAL\\)");
}

TEST_F(IrqlDeathTest, LoweringToAHigherLevelStops)
{
    // The thread is at PASSIVE_LEVEL here, so lowering to 2 would really be a raise.
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\): KeLowerIrql");
}

}  // namespace
