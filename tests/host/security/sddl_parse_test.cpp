// Conformance of the SDDL parser: the device descriptors and their
// neighbours parse to the ACEs they spell; anything else is refused with
// STATUS_INVALID_PARAMETER and never crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/rtl/utf16.h"
#include "host/security/security_descriptor.h"
#include "tests/support/status_assertions.h"

namespace host::security {
namespace {

// Feeds descriptor strings to the parser and checks both the status and the output pointer. Table
// tests cover strings that must parse, compared field by field, and strings that must be refused;
// the two descriptors below are also cut at each length. A final test uses random strings, where
// only general rules can be checked. Throughout, success has to give a descriptor and failure must
// leave the pointer null.
constexpr char kControlSddl[] = "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";
constexpr char kDiskSddl[] = "D:P(A;;GA;;;SY)(A;;GRGWGXSD;;;BA)(A;;GRGWGXSD;;;WD)(A;;GRGWGXSD;;;RC)";

// Converts the test's UTF-8 text to the UTF-16 that ParseSddl takes. Text passed as a C string
// ends at its first NUL, so the embedded-NUL case calls ParseSddl directly.
NTSTATUS Parse(std::string_view text, SecurityDescriptorPtr* descriptor)
{
    return ParseSddl(FromUtf8(text), descriptor);
}

// Each Ace lists allow or deny, the access mask and the SID in its expected output spelling, which
// can differ from the one in the text.
struct GoodCase {
    const char* sddl;
    bool daclProtected;
    std::vector<Ace> aces;
};

TEST(SddlParse, ParsesEachAceOfTheDescriptorsItIsGiven)
{
    const ACCESS_MASK grgwgx = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    // Rights in one ACE are ORed, so GRGR is still GENERIC_READ. Leading zeros do not count
    // towards the 32 bits of a hex mask, so 0x00000000FFFFFFFF is accepted. An authority may be
    // hex, 0x16 being 22, and a SID may have from none to 15 sub-authorities.
    const GoodCase cases[] = {
        {kControlSddl,
         true,
         {{true, GENERIC_ALL, "SY"},
          {true, grgwgx, "BA"},
          {true, GENERIC_READ | GENERIC_WRITE, "WD"},
          {true, GENERIC_READ, "RC"}}},
        {kDiskSddl,
         true,
         {{true, GENERIC_ALL, "SY"},
          {true, grgwgx | DELETE, "BA"},
          {true, grgwgx | DELETE, "WD"},
          {true, grgwgx | DELETE, "RC"}}},
        {"D:", false, {}},
        {"D:P", true, {}},
        {"D:(A;;GR;;;AU)", false, {{true, GENERIC_READ, "AU"}}},
        {"D:P(A;;GRGW;;;S-1-22-1-1000)", true, {{true, GENERIC_READ | GENERIC_WRITE, "S-1-22-1-1000"}}},
        {"D:P(A;;GR;;;S-1-22-2-100)", true, {{true, GENERIC_READ, "S-1-22-2-100"}}},
        {"D:P(D;;SDRCWDWO;;;WD)", true, {{false, DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, "WD"}}},
        {"D:P(A;;FAFRFWFX;;;WD)",
         true,
         {{true, FILE_ALL_ACCESS | FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE, "WD"}}},
        {"D:P(A;;0x1F01FF;;;WD)", true, {{true, 0x1F01FF, "WD"}}},
        {"D:P(A;;0X1f;;;WD)", true, {{true, 0x1F, "WD"}}},
        {"D:P(A;;0x00000000FFFFFFFF;;;WD)", true, {{true, 0xFFFFFFFF, "WD"}}},
        {"D:P(A;;GRGR;;;WD)", true, {{true, GENERIC_READ, "WD"}}},
        // Numeric spellings of the well-known SIDs come out as their aliases,
        // and leading zeros or a hex authority as the plain spelling.
        {"D:P(A;;GA;;;S-1-5-18)(A;;GR;;;S-1-5-32-544)(A;;GR;;;S-1-1-0)(A;;GR;;;S-1-5-11)(A;;GR;;;S-1-5-12)",
         true,
         {{true, GENERIC_ALL, "SY"},
          {true, GENERIC_READ, "BA"},
          {true, GENERIC_READ, "WD"},
          {true, GENERIC_READ, "AU"},
          {true, GENERIC_READ, "RC"}}},
        {"D:P(A;;GR;;;S-1-22-1-0001000)(A;;GR;;;S-1-0x16-2-7)",
         true,
         {{true, GENERIC_READ, "S-1-22-1-1000"}, {true, GENERIC_READ, "S-1-22-2-7"}}},
        {"D:P(A;;GR;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15)",
         true,
         {{true, GENERIC_READ, "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"}}},
        {"D:P(A;;GR;;;S-1-5)", true, {{true, GENERIC_READ, "S-1-5"}}},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.sddl);
        SecurityDescriptorPtr descriptor;
        ASSERT_NT_SUCCESS(Parse(c.sddl, &descriptor));
        ASSERT_NE(nullptr, descriptor);
        EXPECT_EQ(c.daclProtected, descriptor->daclProtected);
        // The descriptor keeps the text exactly as given, even where a SID in its ACEs has been
        // normalized: S-1-5-18 stays in the text while the ACE says SY.
        EXPECT_EQ(FromUtf8(c.sddl), descriptor->sddl);
        // Fatal, because the loop below indexes both lists by the expected size. Comparing by
        // position also checks that the ACEs keep their order.
        ASSERT_EQ(c.aces.size(), descriptor->dacl.size());
        for (size_t i = 0; i < c.aces.size(); ++i) {
            SCOPED_TRACE("ACE " + std::to_string(i));
            EXPECT_EQ(c.aces[i].allow, descriptor->dacl[i].allow);
            EXPECT_EQ(c.aces[i].mask, descriptor->dacl[i].mask);
            EXPECT_EQ(c.aces[i].sid, descriptor->dacl[i].sid);
        }
    }
}

TEST(SddlParse, RefusesTextOutsideTheSubsetWithInvalidParameter)
{
    // Most strings differ from a valid descriptor in one place, so a refusal points to one rule.
    // The numeric limits are tested at the first value too large: 4294967296 is 2^32 and
    // 281474976710656 is 2^48.
    const char* const cases[] = {
        "",
        "D",
        "P(A;;GA;;;SY)",
        "X:P(A;;GA;;;SY)",
        "O:SYD:P(A;;GA;;;SY)",               // owner: not in the subset
        "D:P(A;;GA;;;SY)S:(AU;SA;GA;;;WD)",  // a SACL after the DACL
        "D:PP(A;;GA;;;SY)",
        "D:AI(A;;GA;;;SY)",
        "D:P (A;;GA;;;SY)",
        "D:P(A;;GA;;;SY",  // missing ')'
        "D:PA;;GA;;;SY)",  // missing '('
        "D:P((A;;GA;;;SY)",
        "D:P(A;;GA;;;SY))",
        "D:P(A;;GA;;;SY)x",
        "D:P()",
        "D:P(A;;GA;;SY)",    // five fields
        "D:P(A;;GA;;;;SY)",  // seven fields
        "D:P(Z;;GA;;;SY)",   // unknown ACE type
        "D:P(AU;;GA;;;SY)",  // audit ACE
        "D:P(OA;;GA;;;SY)",  // object ACE
        "D:P(;;GA;;;SY)",
        "D:P(A;CI;GA;;;SY)",  // inheritance flags
        "D:P(A;ID;GA;;;SY)",
        "D:P(A;;GA;1f2e3d4c-0000-0000-0000-000000000000;;SY)",
        "D:P(A;;GA;;1f2e3d4c-0000-0000-0000-000000000000;SY)",
        "D:P(A;;;;;SY)",   // no rights
        "D:P(A;;G;;;SY)",  // half a code
        "D:P(A;;GAG;;;SY)",
        "D:P(A;;GZ;;;SY)",  // unknown code
        "D:P(A;;ga;;;SY)",
        "D:P(A;;0x;;;SY)",
        "D:P(A;;0xG1;;;SY)",
        "D:P(A;;0x-1;;;SY)",
        "D:P(A;;0x1FFFFFFFF;;;SY)",  // more than 32 bits
        "D:P(A;;-1;;;SY)",
        "D:P(A;;123;;;SY)",  // decimal is not a form
        "D:P(A;;GA;;;)",     // no SID
        "D:P(A;;GA;;;XX)",   // unknown alias
        "D:P(A;;GA;;;S-1-)",
        "D:P(A;;GA;;;S-1-5-)",
        "D:P(A;;GA;;;S-1-5--18)",
        "D:P(A;;GA;;;S-2-5-18)",  // another revision
        "D:P(A;;GA;;;S-1-x-18)",
        "D:P(A;;GA;;;S-1-5-+18)",
        "D:P(A;;GA;;;S-1-5-4294967296)",                              // sub-authority past 32 bits
        "D:P(A;;GA;;;S-1-281474976710656-1)",                         // authority past 48 bits
        "D:P(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)",  // 16 sub-authorities
    };
    for (const char* sddl : cases) {
        SCOPED_TRACE(sddl);
        // The pointer starts out non-null, so the check below proves that a failed parse clears it
        // and does not merely leave it alone.
        SecurityDescriptorPtr descriptor = std::make_shared<SecurityDescriptor>();
        EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, Parse(sddl, &descriptor));
        EXPECT_EQ(nullptr, descriptor);
    }
}

TEST(SddlParse, RefusesNonAsciiAndEmbeddedNul)
{
    SecurityDescriptorPtr descriptor;
    std::u16string withNul = u"D:P(A;;GA;;;SY)";
    // Index 5 falls right after "D:P(A", so the NUL sits inside an otherwise valid ACE. A parser
    // that stopped there would see a truncated string, and one that skipped it would wrongly
    // accept the text.
    withNul.insert(withNul.begin() + 5, u'\0');
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, ParseSddl(withNul, &descriptor));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, ParseSddl(u"D:P(A;;GA;;;S\u00dd)", &descriptor));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, ParseSddl(u"D:P(A;;GA;;;SY)\u2028", &descriptor));
}

TEST(SddlParse, ATruncatedDescriptorParsesOnlyWhereAnAceEnds)
{
    for (const std::string& full : {std::string(kControlSddl), std::string(kDiskSddl)}) {
        // The full length is left out, so these are proper prefixes. For each string five of them
        // are complete: "D:", "D:P" and the ends of the first three ACEs. "D:P(A;;GA;;;SY)"
        // parses, but the same text without its last character is refused.
        for (size_t length = 0; length < full.size(); ++length) {
            const std::string prefix = full.substr(0, length);
            SCOPED_TRACE(prefix);
            const bool complete = prefix == "D:" || prefix == "D:P" || (!prefix.empty() && prefix.back() == ')');
            SecurityDescriptorPtr descriptor;
            EXPECT_NT_STATUS(complete ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, Parse(prefix, &descriptor));
            EXPECT_EQ(complete, descriptor != nullptr);
        }
    }
}

TEST(SddlParse, GarbageFromTheSddlAlphabetIsParsedOrRefusedNeverMisread)
{
    // Strings of the characters SDDL is made of, in fixed pseudo-random order.
    const std::string alphabet = "D:P(A;GRWXSDYBCUF0x1-)S2";
    // The engine's sequence for a given seed is fixed by the C++ standard, and the remainder is
    // used instead of a library distribution, whose results may vary. A failing string therefore
    // turns up again on the next run.
    std::mt19937 random(20240611);
    for (int round = 0; round < 20000; ++round) {
        // Half the strings start inside an ACE, so more of them get past the prefix and reach the
        // field parsing. Up to 39 random characters follow, possibly none.
        std::string text = round % 2 == 0 ? "D:P(" : "";
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i) {
            text += alphabet[random() % alphabet.size()];
        }
        SecurityDescriptorPtr descriptor;
        const NTSTATUS status = Parse(text, &descriptor);
        if (status == STATUS_SUCCESS) {
            // Whatever parses is a DACL whose ACE count matches its parentheses.
            ASSERT_NE(nullptr, descriptor) << text;
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            ASSERT_EQ(0u, text.rfind("D:", 0)) << text;
            EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '(')), descriptor->dacl.size()) << text;
        } else {
            // Invalid parameter is the one failure status accepted here, so any other error code
            // fails the test as well.
            ASSERT_NT_STATUS(STATUS_INVALID_PARAMETER, status) << text;
            ASSERT_EQ(nullptr, descriptor) << text;
        }
    }
}

}  // namespace
}  // namespace host::security
