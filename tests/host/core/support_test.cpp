// The test support itself: status assertions name both statuses, and the
// leak check names each tag still holding memory.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "pool.h"
#include "tests/support/pool_leak_check.h"
#include "tests/support/status_assertions.h"

namespace {

// Provokes failures on purpose and checks their wording with GoogleTest's failure-catching macros,
// which match a substring of the message. The EXPECT forms must fail non-fatally and the ASSERT
// forms fatally. The pool test holds one real allocation while it checks the leak report, then
// frees it and checks again.
TEST(StatusAssertions, AFailureNamesTheStatusGotAndWanted)
{
    EXPECT_NONFATAL_FAILURE(EXPECT_NT_STATUS(STATUS_SUCCESS, STATUS_OBJECT_NAME_COLLISION),
                            "got STATUS_OBJECT_NAME_COLLISION (0xC0000035), want STATUS_SUCCESS (0x00000000)");
    // This status is a warning, with the top bit set, so it is negative and does not count as
    // success.
    EXPECT_NONFATAL_FAILURE(EXPECT_NT_SUCCESS(STATUS_BUFFER_OVERFLOW),
                            "got STATUS_BUFFER_OVERFLOW (0x80000005), want a success status");
    // A status without a known name is reported by its number alone.
    EXPECT_FATAL_FAILURE(ASSERT_NT_SUCCESS(static_cast<NTSTATUS>(0xC0001234)), "got 0xC0001234");
    EXPECT_FATAL_FAILURE(ASSERT_NT_STATUS(STATUS_TIMEOUT, STATUS_SUCCESS),
                         "got STATUS_SUCCESS (0x00000000), want STATUS_TIMEOUT (0x00000102)");
}

TEST(StatusAssertions, MatchingStatusesPass)
{
    EXPECT_NT_STATUS(STATUS_TIMEOUT, STATUS_TIMEOUT);
    EXPECT_NT_SUCCESS(STATUS_SUCCESS);
    EXPECT_NT_SUCCESS(STATUS_OBJECT_NAME_EXISTS);  // informational statuses are successes
}

TEST(PoolLeakCheck, NamesEachTagStillHoldingMemory)
{
    // The tag reads from its lowest byte up: 0x4C is 'L' and 0x4B, the highest, is 'K'.
    void* p = ExAllocatePoolWithTag(PagedPool, 24, 0x4B41454C);  // 'LEAK'
    ASSERT_NE(p, nullptr);
    EXPECT_NONFATAL_FAILURE(host::test::ExpectNoPoolOutstanding(), "tag 'LEAK': 1 allocation(s), 24 byte(s)");
    // The snapshot is taken while the block is still held, so the comparison passes with memory
    // outstanding; only a change from the snapshot would fail.
    auto snapshot = host::pool::Outstanding();
    host::test::ExpectPoolOutstandingUnchanged(snapshot);
    ExFreePoolWithTag(p, 0x4B41454C);
    host::test::ExpectNoPoolOutstanding();
}

}  // namespace
