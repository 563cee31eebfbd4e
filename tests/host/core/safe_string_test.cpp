// The safe-string routines: always NUL-terminated, cut to size - 1 with
// STATUS_BUFFER_OVERFLOW, sizes of 0 or past NTSTRSAFE_MAX_CCH characters
// refused, byte sizes rounded down to whole characters.
#include <climits>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ke.h"
#include "rtl_string.h"
#include "tests/host/core/core_fixture.h"
#include "tests/support/status_assertions.h"

namespace {

// Feeds two tables of cases, one for copying and one for formatting, through a single
// parameterised body. Each row carries its own call, with the size argument already fixed inside
// it, plus the status, text and NUL position to expect. The body prefills a local buffer with a
// marker value, runs the call and then inspects the buffer, so writes beyond the NUL show up as
// well as wrong text. Separate tests cover length counting, an injected failure and the calls that
// stop the process.
constexpr WCHAR kUntouched = 0xAAAA;
// The formatting rows pass 32 bytes, which is exactly these 16 two-byte characters, so shrinking
// the buffer would let those rows claim more room than exists. Sizes near NTSTRSAFE_MAX_CCH are
// claims only: "disk" needs just five characters.
constexpr std::size_t kBufferCharacters = 16;

// A routine under test, given a 16-character buffer and the size it is told.
using Call = std::function<NTSTATUS(WCHAR* buffer)>;

struct SafeStringCase {
    const char* name;
    Call call;
    NTSTATUS status;
    // An empty string differs from nullptr here: u"" demands a NUL in buffer[0], while nullptr
    // demands that the marker is still there.
    const char16_t* text;  // what the buffer holds up to its NUL; nullptr: buffer[0] untouched
    std::size_t nulAt;     // where the NUL must be (ignored when text is nullptr)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SafeStringCase. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const SafeStringCase& c, std::ostream* out)
{
    *out << c.name;
}

class SafeStringConformance : public host::test::CoreTest, public ::testing::WithParamInterface<SafeStringCase> {};

TEST_P(SafeStringConformance, WritesTheExpectedTextAndStatus)
{
    const SafeStringCase& c = GetParam();
    WCHAR buffer[kBufferCharacters];
    // The marker is neither zero nor a character used in the tables, so both a missing write and a
    // stray one can be told from real output.
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    EXPECT_NT_STATUS(c.status, c.call(buffer));
    // Only sizes that come to 0 characters take this branch, such as a byte size of 1. A size
    // above the maximum is refused too, but its rows expect u"" and go on to the checks below.
    if (c.text == nullptr) {
        EXPECT_EQ(buffer[0], kUntouched) << "a destination of 0 characters is not written";
        return;
    }
    EXPECT_EQ(std::u16string(buffer), std::u16string(c.text));
    EXPECT_EQ(buffer[c.nulAt], 0);
    // The routines must not pad the rest of the buffer. For "dis" with its NUL at 3, characters 4
    // to 15 must still hold the marker.
    for (std::size_t i = c.nulAt + 1; i < kBufferCharacters; ++i) {
        EXPECT_EQ(buffer[i], kUntouched) << "character " << i << " is past the NUL";
    }
}

// Cch sizes count characters and Cb sizes count bytes, so the two groups mirror each other. A byte
// size of 9 gives 4 whole characters, which leaves room for "dis" and the NUL; 8 bytes gives the
// same result.
const SafeStringCase kCopyCases[] = {
    {"CchCopyFits", [](WCHAR* b) { return RtlStringCchCopyW(b, 8, u"disk"); }, STATUS_SUCCESS, u"disk", 4},
    {"CchCopyFillsExactly", [](WCHAR* b) { return RtlStringCchCopyW(b, 5, u"disk"); }, STATUS_SUCCESS, u"disk", 4},
    {"CchCopyCutsToSizeLessOne", [](WCHAR* b) { return RtlStringCchCopyW(b, 4, u"disk"); }, STATUS_BUFFER_OVERFLOW,
     u"dis", 3},
    {"CchCopyOfOneCharacterHoldsOnlyTheNul", [](WCHAR* b) { return RtlStringCchCopyW(b, 1, u"disk"); },
     STATUS_BUFFER_OVERFLOW, u"", 0},
    {"CchCopyOfAnEmptySource", [](WCHAR* b) { return RtlStringCchCopyW(b, 4, u""); }, STATUS_SUCCESS, u"", 0},
    {"CchCopyRefusesZeroCharacters", [](WCHAR* b) { return RtlStringCchCopyW(b, 0, u"disk"); },
     STATUS_INVALID_PARAMETER, nullptr, 0},
    {"CchCopyRefusesMoreThanTheMaximumAndClearsTheFirstCharacter",
     [](WCHAR* b) { return RtlStringCchCopyW(b, NTSTRSAFE_MAX_CCH + 1ULL, u"disk"); }, STATUS_INVALID_PARAMETER, u"",
     0},
    {"CchCopyAcceptsTheMaximum", [](WCHAR* b) { return RtlStringCchCopyW(b, NTSTRSAFE_MAX_CCH, u"disk"); },
     STATUS_SUCCESS, u"disk", 4},
    {"CbCopyFits", [](WCHAR* b) { return RtlStringCbCopyW(b, 16, u"disk"); }, STATUS_SUCCESS, u"disk", 4},
    {"CbCopyCutsToSizeLessOneCharacter", [](WCHAR* b) { return RtlStringCbCopyW(b, 8, u"disk"); },
     STATUS_BUFFER_OVERFLOW, u"dis", 3},
    {"CbCopyOfAnOddSizeUsesWholeCharacters", [](WCHAR* b) { return RtlStringCbCopyW(b, 9, u"disk"); },
     STATUS_BUFFER_OVERFLOW, u"dis", 3},
    {"CbCopyOfOneByteIsZeroCharacters", [](WCHAR* b) { return RtlStringCbCopyW(b, 1, u"disk"); },
     STATUS_INVALID_PARAMETER, nullptr, 0},
    {"CbCopyOfTwoBytesHoldsOnlyTheNul", [](WCHAR* b) { return RtlStringCbCopyW(b, 2, u"disk"); },
     STATUS_BUFFER_OVERFLOW, u"", 0},
    {"CbCopyRefusesMoreThanTheMaximumCharacters",
     [](WCHAR* b) { return RtlStringCbCopyW(b, (NTSTRSAFE_MAX_CCH + 1ULL) * 2, u"disk"); }, STATUS_INVALID_PARAMETER,
     u"", 0},
};
// The row name becomes part of the test name, so within a table it must be unique and hold only
// characters GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Copy, SafeStringConformance, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The cut can fall inside a converted argument. With 10 bytes there are 5 characters, so "ab" plus
// "cdefgh" ends as "abcd"; with 8 bytes there are 4, so "n-123456" ends as "n-1". INT_MIN has a
// row of its own because its magnitude does not fit in an int, so negating it first would
// overflow.
const SafeStringCase kPrintfCases[] = {
    {"PrintfString", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"\\Device\\%s", u"Disk"); }, STATUS_SUCCESS,
     u"\\Device\\Disk", 12},
    {"PrintfDecimal", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"Volume%d", 42); }, STATUS_SUCCESS, u"Volume42",
     8},
    {"PrintfNegativeDecimal", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"%d", -7); }, STATUS_SUCCESS, u"-7", 2},
    {"PrintfSmallestDecimal", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"%d", INT_MIN); }, STATUS_SUCCESS,
     u"-2147483648", 11},
    {"PrintfLargestDecimal", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"%d", INT_MAX); }, STATUS_SUCCESS,
     u"2147483647", 10},
    {"PrintfPercent", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"100%%"); }, STATUS_SUCCESS, u"100%", 4},
    {"PrintfSeveralConversions", [](WCHAR* b) { return RtlStringCbPrintfW(b, 32, u"%s:%d%s", u"\\??\\", 5, u"!"); },
     STATUS_SUCCESS, u"\\??\\:5!", 7},
    {"PrintfCutsTheStringToSizeLessOne", [](WCHAR* b) { return RtlStringCbPrintfW(b, 10, u"ab%s", u"cdefgh"); },
     STATUS_BUFFER_OVERFLOW, u"abcd", 4},
    {"PrintfCutsInsideADecimal", [](WCHAR* b) { return RtlStringCbPrintfW(b, 8, u"n%d", -123456); },
     STATUS_BUFFER_OVERFLOW, u"n-1", 3},
    {"PrintfRefusesOneByte", [](WCHAR* b) { return RtlStringCbPrintfW(b, 1, u"x"); }, STATUS_INVALID_PARAMETER, nullptr,
     0},
    {"PrintfRefusesMoreThanTheMaximum",
     [](WCHAR* b) { return RtlStringCbPrintfW(b, (NTSTRSAFE_MAX_CCH + 1ULL) * 2, u"x"); }, STATUS_INVALID_PARAMETER,
     u"", 0},
};
INSTANTIATE_TEST_SUITE_P(Printf, SafeStringConformance, ::testing::ValuesIn(kPrintfCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SafeStringLength : public host::test::CoreTest {};

// The limit includes the NUL while the reported length does not: "disk" needs a limit of 5 to
// report 4, and an empty string needs 1 to report 0.
TEST_F(SafeStringLength, CountsCharactersUpToTheNulWithinTheLimit)
{
    // Starting from a value that no call here should report proves that the routine stored the
    // length.
    SIZE_T length = 99;
    EXPECT_NT_SUCCESS(RtlStringCchLengthW(u"disk", 5, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_NT_SUCCESS(RtlStringCchLengthW(u"", 1, &length));
    EXPECT_EQ(length, 0u);
}

TEST_F(SafeStringLength, RefusesTextWithoutANulWithinTheLimit)
{
    SIZE_T length = 99;
    // A limit of 4 covers the four letters but not the NUL, so the text counts as unterminated and
    // the length is set to 0 rather than left at 99.
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, RtlStringCchLengthW(u"disk", 4, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, RtlStringCchLengthW(u"disk", 0, &length));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, RtlStringCchLengthW(u"disk", NTSTRSAFE_MAX_CCH + 1ULL, &length));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, RtlStringCchLengthW(nullptr, 5, &length));
}

TEST_F(SafeStringLength, AnInjectedFailureIsReturnedUnchanged)
{
    // The failure is armed for the first call of this routine only. The first call below must
    // return it, and the second must succeed as usual.
    host::fault::FailOnCall("RtlStringCbPrintfW", 1, STATUS_UNSUCCESSFUL);
    WCHAR buffer[8] = {kUntouched};
    EXPECT_NT_STATUS(STATUS_UNSUCCESSFUL, RtlStringCbPrintfW(buffer, sizeof(buffer), u"x"));
    EXPECT_NT_SUCCESS(RtlStringCbPrintfW(buffer, sizeof(buffer), u"x"));
}

using SafeStringDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process and matches the pattern against that child's
// error output, so one test can check several stops in turn.
TEST_F(SafeStringDeathTest, AConversionOutsideTheSubsetStops)
{
    WCHAR buffer[16];
    EXPECT_DEATH(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%x", 5),
                 "STOP 0x484F5354 .*RtlStringCbPrintfW: the format conversion \"%x\"");
    // The message quotes the conversion only as far as the first character that is not accepted,
    // so "%5d" is reported as "%5". A percent sign at the end of the format is reported alone.
    EXPECT_DEATH(RtlStringCbPrintfW(buffer, sizeof(buffer), u"%5d", 5), "conversion \"%5\"");
    EXPECT_DEATH(RtlStringCbPrintfW(buffer, sizeof(buffer), u"50%"), "conversion \"%\"");
}

TEST_F(SafeStringDeathTest, PrintfAbovePassiveLevelStops)
{
    WCHAR buffer[16];
    // The IRQL is raised inside the statement, hence only in the child process, and needs no
    // lowering afterwards. DISPATCH_LEVEL is the 2 in the expected message.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            RtlStringCbPrintfW(buffer, sizeof(buffer), u"x");
        },
        "STOP 0x0000000A .*RtlStringCbPrintfW called at IRQL 2");
}

}  // namespace
