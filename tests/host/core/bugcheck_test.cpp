// Stopping the system: a bug check prints its code, its name and the message;
// a fast-fail prints its code; a call outside the subset stops loudly.
#include <gtest/gtest.h>

#include "host/ke/bugcheck.h"
#include "ke.h"

namespace {

// Checks the text printed when the host stops the system, by a bug check, a fast-fail or an
// unsupported call. A parameterised test feeds each code and its expected line to host::BugCheck,
// and single tests cover the other ways to stop. The expected texts are regular expressions
// matched against the child process's error output, so literal asterisks and parentheses are
// escaped.
struct NamedCode {
    ULONG code;
    const char* expected;
};

class BugCheckNameDeathTest : public ::testing::TestWithParam<NamedCode> {};

TEST_P(BugCheckNameDeathTest, ABugCheckPrintsTheCodeItsNameAndTheMessage)
{
    const NamedCode& c = GetParam();
    EXPECT_DEATH(host::BugCheck(c.code, "the message"), c.expected);
}

// A match on part of the output is enough, so only the first row spells out the leading asterisks.
INSTANTIATE_TEST_SUITE_P(
    EveryPlatformCode, BugCheckNameDeathTest,
    ::testing::Values(
        NamedCode{IRQL_NOT_LESS_OR_EQUAL, "\\*\\*\\* STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\): the message"},
        NamedCode{MULTIPLE_IRP_COMPLETE_REQUESTS, "STOP 0x00000044 \\(MULTIPLE_IRP_COMPLETE_REQUESTS\\): the message"},
        NamedCode{BAD_POOL_CALLER, "STOP 0x000000C2 \\(BAD_POOL_CALLER\\): the message"},
        NamedCode{DRIVER_VERIFIER_DETECTED_VIOLATION,
                  "STOP 0x000000C4 \\(DRIVER_VERIFIER_DETECTED_VIOLATION\\): the message"},
        NamedCode{DRIVER_IRQL_NOT_LESS_OR_EQUAL, "STOP 0x000000D1 \\(DRIVER_IRQL_NOT_LESS_OR_EQUAL\\): the message"},
        NamedCode{WDF_VIOLATION, "STOP 0x0000010D \\(WDF_VIOLATION\\): the message"}));

using BugCheckDeathTest = ::testing::Test;

TEST_F(BugCheckDeathTest, KeBugCheckExPrintsTheCodeAndItsParameters)
{
    // The four parameters come out in hexadecimal without padding, so 1 prints as 0x1.
    EXPECT_DEATH(KeBugCheckEx(WDF_VIOLATION, 1, 0x2A, 3, 4),
                 "STOP 0x0000010D \\(WDF_VIOLATION\\): KeBugCheckEx\\(0x1, 0x2A, 0x3, 0x4\\)");
}

TEST_F(BugCheckDeathTest, FastFailPrintsTheCodeAndItsName)
{
    EXPECT_DEATH(RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY),
                 "\\*\\*\\* FAST FAIL code 3 \\(FAST_FAIL_CORRUPT_LIST_ENTRY\\)");
}

TEST_F(BugCheckDeathTest, AnUnsupportedCallStopsNamingTheRoutineAndWhat)
{
    EXPECT_DEATH(host::Unsupported("KeSetTimerEx", "a periodic timer"),
                 "STOP 0x484F5354 \\(UNSUPPORTED_PLATFORM_CALL\\): KeSetTimerEx: a periodic timer");
}

}  // namespace
