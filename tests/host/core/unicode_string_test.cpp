// Counted strings: initialising from NUL-terminated text, upper-casing and
// comparing with and without case.
#include <string>

#include <gtest/gtest.h>

#include "ke.h"
#include "rtl_string.h"
#include "tests/host/core/core_fixture.h"

namespace {

// Checks the counts stored in a UNICODE_STRING, the upper-case mapping and the comparison built on
// such strings. Lengths are in bytes and exclude the NUL, while MaximumLength includes it when the
// string comes from terminated text. Most comparisons initialise both sides first, but one sets
// the fields by hand to separate the count from the buffer's content. A last test checks that
// comparing stops the process above PASSIVE_LEVEL.
class UnicodeStringConformance : public host::test::CoreTest {};

TEST_F(UnicodeStringConformance, InitialisingCountsBytesWithoutAndWithTheNul)
{
    // The text has 15 characters, giving 30 bytes, or 32 with the NUL.
    const WCHAR* text = u"\\Device\\Marovel";
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    EXPECT_EQ(s.Buffer, text) << "the text is not copied";
    EXPECT_EQ(s.Length, 30);
    EXPECT_EQ(s.MaximumLength, 32);
}

TEST_F(UnicodeStringConformance, InitialisingFromNullGivesAnEmptyStringWithoutBuffer)
{
    // Every field starts non-zero, so the checks prove that each one was cleared.
    UNICODE_STRING s{7, 7, reinterpret_cast<PWSTR>(&s)};
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(UnicodeStringConformance, InitialisingTextTooLongForACountCutsToTheLargestCount)
{
    // 40000 characters take 80000 bytes, more than a 16-bit count can hold. The cut leaves 32766
    // characters, or 0xFFFC bytes, and 0xFFFE with the NUL; plain truncation to 16 bits would give
    // 14464.
    std::u16string longText(40000, u'x');
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, longText.c_str());
    EXPECT_EQ(s.Length, 0xFFFC);
    EXPECT_EQ(s.MaximumLength, 0xFFFE);
}

struct UpcaseCase {
    WCHAR in;
    WCHAR out;
};

TEST_F(UnicodeStringConformance, UpcasesAsciiAndLatinLettersAndLeavesTheRest)
{
    // No single offset covers the mapping: 0xE0 moves down by 0x20, 0x101 by 1 and 0x451 by 0x50,
    // while 0xFF and 0xB5 map to larger values. 0xF7 lies among the Latin letters but is the
    // division sign, so it stays.
    const UpcaseCase cases[] = {
        {u'a', u'A'},   {u'z', u'Z'},   {u'A', u'A'},   {u'0', u'0'},     {u'\\', u'\\'}, {u'{', u'{'},
        {u'`', u'`'},   {0xE0, 0xC0},   {0xE9, 0xC9},   {0xFE, 0xDE},     {0xF7, 0xF7},   {0xFF, 0x178},
        {0xDF, 0xDF},   {0xB5, 0x39C},  {0x101, 0x100}, {0x13A, 0x139},   {0x17E, 0x17D}, {0x3B1, 0x391},
        {0x3C2, 0x3A3}, {0x430, 0x410}, {0x451, 0x401}, {0x4E00, 0x4E00},
    };
    for (const UpcaseCase& c : cases) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.in), c.out) << std::hex << "U+" << static_cast<unsigned>(c.in);
    }
}

// Reduces a comparison result to -1, 0 or 1, so the table fixes only its sign and not its size.
int Sign(LONG value)
{
    return (value > 0) - (value < 0);
}

struct CompareCase {
    const WCHAR* left;
    const WCHAR* right;
    BOOLEAN caseInsensitive;
    int sign;
};

TEST_F(UnicodeStringConformance, ComparesCodeUnitsWithAShorterPrefixLess)
{
    // "Z" against "a" changes sign with the flag: 0x5A is below 0x61 as it stands, but above 0x41
    // once "a" is upper-cased.
    const CompareCase cases[] = {
        {u"E:", u"E:", FALSE, 0},
        {u"e:", u"E:", FALSE, 1},
        {u"e:", u"E:", TRUE, 0},
        {u"\\??\\Volume1", u"\\??\\VOLUME1", TRUE, 0},
        {u"abc", u"abd", TRUE, -1},
        {u"abc", u"ab", FALSE, 1},
        {u"ab", u"abc", TRUE, -1},
        {u"", u"", FALSE, 0},
        {u"\xE9t\xE9", u"\xC9T\xC9", TRUE, 0},
        {u"Z", u"a", FALSE, -1},
        {u"Z", u"a", TRUE, 1},
    };
    for (const CompareCase& c : cases) {
        UNICODE_STRING left, right;
        RtlInitUnicodeString(&left, c.left);
        RtlInitUnicodeString(&right, c.right);
        // The row index comes from the element's address, so the loop must iterate by reference; a
        // copy would not point into the array.
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&left, &right, c.caseInsensitive)), c.sign)
            << "case-insensitive " << int(c.caseInsensitive) << ", case " << (&c - cases);
    }
}

TEST_F(UnicodeStringConformance, ComparesOnlyTheCountedPartOfTheBuffers)
{
    // A Length of 4 bytes covers only "ab", so the differing tails must not count even though
    // MaximumLength spans them.
    UNICODE_STRING left{4, 8, const_cast<PWSTR>(u"abXX")};
    UNICODE_STRING right{4, 8, const_cast<PWSTR>(u"abYY")};
    EXPECT_EQ(RtlCompareUnicodeString(&left, &right, FALSE), 0);
}

using UnicodeStringDeathTest = ::testing::Test;

TEST_F(UnicodeStringDeathTest, ComparingAbovePassiveLevelStops)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"x");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(APC_LEVEL, &old);
            RtlCompareUnicodeString(&s, &s, TRUE);
        },
        "STOP 0x0000000A .*RtlCompareUnicodeString called at IRQL 1 \\(APC_LEVEL\\)");
}

}  // namespace
