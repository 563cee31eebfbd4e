// Conformance of token queries and SID routines: a captured client's token
// names its user (S-1-22-1-<uid>, S-1-5-18 for the system) in pool memory
// the caller frees, says whether it is an administrator's, and gives the
// LUID of its logon session, which names that session's DOS devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "pool.h"
#include "se.h"
#include "tests/support/pool_leak_check.h"
#include "tests/support/status_assertions.h"

namespace host::security {
namespace {

// A binary SID in a buffer of its own.
std::vector<ULONG> MakeSid(const UCHAR (&authority)[6], std::vector<ULONG> subAuthorities, UCHAR revision = 1)
{
    // ULONG elements keep the buffer aligned for a SID. Two of them hold the 8 bytes before the
    // sub-authorities (revision, count and six authority bytes), so {1, 1000} needs 4 ULONGs, 16
    // bytes.
    std::vector<ULONG> storage(2 + subAuthorities.size());
    auto* sid = reinterpret_cast<SID*>(storage.data());
    sid->Revision = revision;
    sid->SubAuthorityCount = static_cast<UCHAR>(subAuthorities.size());
    std::memcpy(sid->IdentifierAuthority.Value, authority, 6);
    // An empty vector's data() may be null, which memcpy must not get even for zero bytes. The
    // copy goes to byte 8 of the buffer because SID declares its SubAuthority array with a single
    // element.
    if (!subAuthorities.empty()) {
        std::memcpy(reinterpret_cast<unsigned char*>(storage.data()) + 8, subAuthorities.data(),
                    subAuthorities.size() * sizeof(ULONG));
    }
    return storage;
}

// The authority is six bytes, most significant first: a last byte of 5 gives S-1-5, and 22 gives
// S-1-22.
constexpr UCHAR kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
constexpr UCHAR kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};

// TRUE makes the routine allocate the text, so it starts empty here and is freed once the UTF-8
// copy exists. The pool count taken by the fixture therefore stays even.
std::string SidString(PSID sid)
{
    UNICODE_STRING text = {};
    EXPECT_NT_SUCCESS(RtlConvertSidToUnicodeString(&text, sid, TRUE));
    std::string result = ToUtf8(View(text));
    RtlFreeUnicodeString(&text);
    return result;
}

// Brackets each test with a pool count: a block that a test allocates and does not free fails it
// in TearDown. Injected faults are cleared at both ends, so one armed in a test cannot fire in the
// next.
class Tokens : public ::testing::Test {
protected:
    void SetUp() override
    {
        fault::Reset();
        poolBefore_ = pool::Outstanding();
    }
    void TearDown() override
    {
        fault::Reset();
        test::ExpectPoolOutstandingUnchanged(poolBefore_);
    }

    // A client context captured from a thread acting as `identity`.
    void Capture(IdentityPtr identity, SECURITY_CLIENT_CONTEXT* context)
    {
        // The identity lasts until this function returns. The tests query the context after that,
        // so their answers must come from the captured token and not from what the thread is
        // acting as by then.
        ActAs client(std::move(identity));
        // Static tracking takes the client's security context as it is at the capture; later
        // changes of the thread's identity do not show in it.
        SECURITY_QUALITY_OF_SERVICE qos = {sizeof(qos), SecurityImpersonation, SECURITY_STATIC_TRACKING, FALSE};
        // A failed ASSERT leaves only this helper, not the test that called it, which goes on with
        // the context it passed in; the callers zero theirs first.
        ASSERT_NT_SUCCESS(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, context));
    }

private:
    std::map<std::string, pool::TagUsage> poolBefore_;
};

TEST_F(Tokens, TokenUserNamesTheCapturedUser)
{
    struct Case {
        const char* who;
        IdentityPtr identity;
        const char* sid;
    };
    // 4294967294 is the highest usable uid, as 4294967295 is (uid_t)-1. It is above the signed
    // 32-bit range, so it also shows that the number is printed unsigned.
    const Case cases[] = {
        {"user 1000", User(1000, 100), "S-1-22-1-1000"},
        {"administrator 0", Administrator(0, 0), "S-1-22-1-0"},
        {"user 4294967294", User(4294967294u, 1), "S-1-22-1-4294967294"},
        {"SYSTEM", System(), "S-1-5-18"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        SECURITY_CLIENT_CONTEXT context = {};
        Capture(c.identity, &context);
        PVOID information = NULL;
        ASSERT_NT_SUCCESS(SeQueryInformationToken(context.ClientToken, TokenUser, &information));
        ASSERT_NE(nullptr, information);
        auto* user = static_cast<TOKEN_USER*>(information);
        EXPECT_EQ(0u, user->User.Attributes);
        // SidString returns a std::string, so this compares characters and not pointers. The SID
        // is reached through the information block and must be read before that block is freed.
        EXPECT_EQ(c.sid, SidString(user->User.Sid));
        // The information is one pool block the caller frees with ExFreePool.
        EXPECT_EQ(1u, pool::Outstanding()["SeTi"].allocations);
        ExFreePool(information);
        SeDeleteClientSecurity(&context);
    }
}

TEST_F(Tokens, SeTokenIsAdminIsTrueForAdministratorsAndTheSystem)
{
    struct Case {
        const char* who;
        IdentityPtr identity;
        BOOLEAN admin;
    };
    // The kind of identity decides, not the number: Administrator(1001, 1001) is one, User(0, 0)
    // is not.
    const Case cases[] = {
        {"SYSTEM", System(), TRUE},
        {"administrator", Administrator(1001, 1001), TRUE},
        {"user", User(1000, 1000), FALSE},
        {"user uid 0", User(0, 0), FALSE},  // root on the host is not an administrator here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        SECURITY_CLIENT_CONTEXT context = {};
        Capture(c.identity, &context);
        EXPECT_EQ(c.admin, SeTokenIsAdmin(context.ClientToken));
        SeDeleteClientSecurity(&context);
    }
}

// The LUID names the logon session's own DOS-device directory, so each
// identity's must differ from every other's and from the well-known ones.
TEST_F(Tokens, TheAuthenticationIdIsTheLogonSessionsLuid)
{
    struct Case {
        const char* who;
        IdentityPtr identity;
        ULONG lowPart;
        LONG highPart;
    };
    // For users and administrators the low part is the uid and the high part is 1. The high part
    // is what keeps uid 999 apart from the system, since 0x3E7 is 999 too: {999, 1} against {999,
    // 0}.
    const Case cases[] = {
        {"SYSTEM", System(), 0x3E7, 0},
        {"user 999 (the system's LUID as a number)", User(999, 999), 999, 1},
        {"user 4294967294", User(4294967294u, 1), 0xFFFFFFFE, 1},
        {"administrator 1001", Administrator(1001, 1001), 1001, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        SECURITY_CLIENT_CONTEXT context = {};
        Capture(c.identity, &context);
        // Starts with values no case expects, so a call that succeeded without writing the LUID
        // would be noticed.
        LUID luid = {0xDEAD, -1};
        ASSERT_NT_SUCCESS(SeQueryAuthenticationIdToken(context.ClientToken, &luid));
        EXPECT_EQ(c.lowPart, luid.LowPart);
        EXPECT_EQ(c.highPart, luid.HighPart);
        SeDeleteClientSecurity(&context);
    }
}

TEST_F(Tokens, AnInjectedQueryFailureReturnsItsStatusAndAllocatesNothing)
{
    SECURITY_CLIENT_CONTEXT context = {};
    Capture(User(1000, 1000), &context);
    // Armed for the first call only, which is why the same query further down must succeed.
    fault::FailOnCall("SeQueryInformationToken", 1, STATUS_INSUFFICIENT_RESOURCES);
    PVOID information = NULL;
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES,
                     SeQueryInformationToken(context.ClientToken, TokenUser, &information));
    // Checked before the successful query, which allocates a block under this same tag.
    EXPECT_EQ(0u, pool::Outstanding()["SeTi"].allocations);
    // The next call is not failed.
    ASSERT_NT_SUCCESS(SeQueryInformationToken(context.ClientToken, TokenUser, &information));
    ExFreePool(information);
    SeDeleteClientSecurity(&context);
}

TEST_F(Tokens, RtlEqualSidComparesRevisionAuthorityAndEverySubAuthority)
{
    // Each SID below differs from user1000 in one respect: last sub-authority, first
    // sub-authority, count, authority or revision. The shorter one equals its beginning, so a
    // comparison that stopped at the smaller count would wrongly call them equal.
    std::vector<ULONG> user1000 = MakeSid(kUnixAuthority, {1, 1000});
    std::vector<ULONG> user1000Again = MakeSid(kUnixAuthority, {1, 1000});
    std::vector<ULONG> user1001 = MakeSid(kUnixAuthority, {1, 1001});
    std::vector<ULONG> group1000 = MakeSid(kUnixAuthority, {2, 1000});
    std::vector<ULONG> shorter = MakeSid(kUnixAuthority, {1});
    std::vector<ULONG> otherAuthority = MakeSid(kNtAuthority, {1, 1000});
    std::vector<ULONG> otherRevision = MakeSid(kUnixAuthority, {1, 1000}, 2);
    // The two SIDs lie in separate buffers, so they can be equal only by content.
    EXPECT_EQ(TRUE, RtlEqualSid(user1000.data(), user1000Again.data()));
    EXPECT_EQ(FALSE, RtlEqualSid(user1000.data(), user1001.data()));
    EXPECT_EQ(FALSE, RtlEqualSid(user1000.data(), group1000.data()));
    EXPECT_EQ(FALSE, RtlEqualSid(user1000.data(), shorter.data()));
    EXPECT_EQ(FALSE, RtlEqualSid(user1000.data(), otherAuthority.data()));
    EXPECT_EQ(FALSE, RtlEqualSid(user1000.data(), otherRevision.data()));
}

TEST_F(Tokens, ConvertSidWritesTheTextIntoTheCallersBufferWhenItFits)
{
    std::vector<ULONG> sid = MakeSid(kNtAuthority, {32, 544});  // "S-1-5-32-544": 12 characters
    struct Case {
        USHORT maximumLength;
        NTSTATUS status;
        bool terminated;
    };
    // Lengths are in bytes: 12 characters take 24, a NUL makes it 26, and 22 is one character
    // short.
    const Case cases[] = {
        {26, STATUS_SUCCESS, true},
        {24, STATUS_SUCCESS, false},  // exactly the text: no room for the NUL
        {22, STATUS_BUFFER_OVERFLOW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximumLength);
        WCHAR buffer[16];
        // The filler shows what was written. Index 12 is byte 24: inside a limit of 26, where the
        // NUL must appear, but the first byte past a limit of 24, where the filler must survive.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        UNICODE_STRING text = {0, c.maximumLength, buffer};
        EXPECT_NT_STATUS(c.status, RtlConvertSidToUnicodeString(&text, sid.data(), FALSE));
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(24u, text.Length);
            EXPECT_EQ(u"S-1-5-32-544", View(text));
            EXPECT_EQ(c.terminated ? u'\0' : u'#', buffer[12]);
        } else {
            // On overflow nothing partial is left behind: the length stays 0 and the buffer
            // untouched.
            EXPECT_EQ(0u, text.Length);
            EXPECT_EQ(u'#', buffer[0]);
        }
    }
}

TEST_F(Tokens, ConvertSidSpellsEachAuthorityAsThePlatformDoes)
{
    constexpr UCHAR kWorld[6] = {0, 0, 0, 0, 0, 1};
    constexpr UCHAR kLarge[6] = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr UCHAR kHuge[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    struct Case {
        std::vector<ULONG> sid;
        const char* text;
    };
    // An authority that fits in 32 bits is printed in decimal, so FF FF FF FF gives 4294967295.
    // With either of the top two bytes set it becomes 0x and twelve hex digits. No sub-authorities
    // means no trailing dash, and the last case has 15, the most a SID may hold.
    const Case cases[] = {
        {MakeSid(kWorld, {0}), "S-1-1-0"},
        {MakeSid(kNtAuthority, {}), "S-1-5"},
        {MakeSid(kLarge, {7}), "S-1-4294967295-7"},
        {MakeSid(kHuge, {1, 4294967295u}), "S-1-0x010203040506-1-4294967295"},
        {MakeSid(kNtAuthority, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
         "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, SidString(const_cast<ULONG*>(c.sid.data())));
    }
}

TEST_F(Tokens, ConvertSidRefusesAMalformedSid)
{
    constexpr NTSTATUS kStatusInvalidSid = static_cast<NTSTATUS>(0xC0000078L);
    std::vector<ULONG> otherRevision = MakeSid(kNtAuthority, {18}, 2);
    // Sixteen sub-authorities, one more than a SID may have.
    std::vector<ULONG> tooLong = MakeSid(kNtAuthority, std::vector<ULONG>(16, 1));
    for (std::vector<ULONG>* sid : {&otherRevision, &tooLong}) {
        UNICODE_STRING text = {};
        EXPECT_NT_STATUS(kStatusInvalidSid, RtlConvertSidToUnicodeString(&text, sid->data(), TRUE));
        // Nothing is allocated on failure, so there is no string to free.
        EXPECT_EQ(nullptr, text.Buffer);
    }
}

TEST_F(Tokens, AnAllocatedSidStringIsPoolMemoryThatRtlFreeUnicodeStringReleases)
{
    std::vector<ULONG> sid = MakeSid(kUnixAuthority, {1, 1000});
    UNICODE_STRING text = {};
    ASSERT_NT_SUCCESS(RtlConvertSidToUnicodeString(&text, sid.data(), TRUE));
    EXPECT_EQ(u"S-1-22-1-1000", View(text));
    // Length leaves out the NUL and MaximumLength counts it: 13 characters give 26 and 28.
    EXPECT_EQ(text.Length + sizeof(WCHAR), text.MaximumLength);
    EXPECT_EQ(u'\0', text.Buffer[text.Length / sizeof(WCHAR)]);
    EXPECT_EQ(1u, pool::Outstanding()["Strg"].allocations);
    RtlFreeUnicodeString(&text);
    // The free also clears the descriptor, so no pointer to released memory stays in it.
    EXPECT_EQ(nullptr, text.Buffer);
    EXPECT_EQ(0u, text.Length);
    EXPECT_EQ(0u, text.MaximumLength);
}

using TokensDeathTest = Tokens;

// The DeathTest suffix makes googletest run this suite ahead of the ordinary ones. The token
// pointer is copied before the delete, so the queries get the stale value.
TEST_F(TokensDeathTest, QueryingADeletedContextsTokenStops)
{
    SECURITY_CLIENT_CONTEXT context = {};
    Capture(User(1000, 1000), &context);
    PACCESS_TOKEN token = context.ClientToken;
    SeDeleteClientSecurity(&context);
    PVOID information = NULL;
    // EXPECT_DEATH runs its statement in a child process. The test's own process lives on with its
    // state unchanged, so a second check can follow.
    EXPECT_DEATH(SeQueryInformationToken(token, TokenUser, &information), "STOP 0x000000C4");
    EXPECT_DEATH(SeTokenIsAdmin(token), "STOP 0x000000C4");
}

TEST_F(TokensDeathTest, OtherInformationClassesAreOutsideTheSubset)
{
    SECURITY_CLIENT_CONTEXT context = {};
    Capture(User(1000, 1000), &context);
    PVOID information = NULL;
    EXPECT_DEATH(SeQueryInformationToken(context.ClientToken, TokenGroups, &information),
                 "STOP 0x484F5354.*SeQueryInformationToken");
    // The stop happened in the child; here the context is still live and has to be released.
    SeDeleteClientSecurity(&context);
}

TEST_F(TokensDeathTest, FreeingAStringThePoolDidNotGiveStops)
{
    // The descriptor itself is well formed, 8 characters in 16 bytes and 18 with the NUL, so only
    // the origin of the buffer can cause the stop.
    WCHAR literal[] = u"S-1-5-18";
    UNICODE_STRING text = {16, 18, literal};
    EXPECT_DEATH(RtlFreeUnicodeString(&text), "STOP 0x000000C2");
}

}  // namespace
}  // namespace host::security
