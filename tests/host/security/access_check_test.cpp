// Conformance of the access check: the device descriptors grant each kind of
// caller what the platform would, through the file generic mapping; user and
// group SID ACEs grant only their own ids; deny ACEs and their order.
#include <gtest/gtest.h>

#include <string>

#include "host/rtl/utf16.h"
#include "host/security/security_descriptor.h"
#include "tests/support/status_assertions.h"

namespace host::security {
namespace {

// Runs tables of cases through AccessCheck: an SDDL string becomes a descriptor, an identity plays
// the caller, and the returned status is compared with the expected one, in most tables along with
// the granted mask. Generic rights are translated by kFileGenericMapping, so expected masks are
// written in specific file rights. The last test asks HoldsSid directly which SIDs an identity
// matches, the question on which the ACE results rest. In the SDDL strings SY is SYSTEM, BA the
// administrators, WD everyone and RC restricted code.
constexpr char kControlSddl[] = "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";
// BA and WD carry the same rights here, so an administrator gets no more from this descriptor than
// a user does. SD is the standard DELETE right, which the control descriptor gives to SYSTEM
// alone, through GA.
constexpr char kDiskSddl[] = "D:P(A;;GA;;;SY)(A;;GRGWGXSD;;;BA)(A;;GRGWGXSD;;;WD)(A;;GRGWGXSD;;;RC)";

// Parses the SDDL and never returns null: a parse failure is recorded as a test failure, and a
// default descriptor is returned so that callers can dereference the result and the remaining
// cases still run.
SecurityDescriptorPtr Descriptor(std::string_view sddl)
{
    SecurityDescriptorPtr descriptor;
    EXPECT_NT_SUCCESS(ParseSddl(FromUtf8(sddl), &descriptor));
    return descriptor ? descriptor : std::make_shared<SecurityDescriptor>();
}

enum class Who { System, Administrator, User };

// The administrator and the user have different uids and gids (1001 and 1000), so an ACE or SID
// naming one id cannot match both. Null is reached only for a value outside the enum; callers
// dereference the result unchecked, so a new enumerator needs its case here.
IdentityPtr IdentityOf(Who who)
{
    switch (who) {
    case Who::System: return System();
    case Who::Administrator: return Administrator(1001, 1001);
    case Who::User: return User(1000, 1000);
    }
    return nullptr;
}

const char* NameOf(Who who)
{
    switch (who) {
    case Who::System: return "SYSTEM";
    case Who::Administrator: return "administrator";
    case Who::User: return "user";
    }
    return "?";
}

// One open attempt against a device descriptor. For a refused row expectedGranted is not read,
// because the mask is then expected to be 0.
struct DeviceCase {
    const char* device;
    const char* sddl;
    Who who;
    ACCESS_MASK desired;
    const char* desiredName;
    bool granted;
    ACCESS_MASK expectedGranted;  // when granted
};

// The two rights overlap in READ_CONTROL and SYNCHRONIZE: 0x120089 | 0x120116 = 0x12019F. Combine
// them with OR; adding them would count the shared bits twice.
constexpr ACCESS_MASK kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;

// A request is granted whole or not at all. For example, a user asking the control device for
// GENERIC_EXECUTE needs 0x1200A0 after mapping; the WD ACE allows 0x12019F, which lacks only
// FILE_EXECUTE (0x20), and that one bit refuses the open with a granted mask of 0.
TEST(AccessCheck, DeviceDescriptorsGrantEachCallerWhatTheirAcesAllow)
{
    // A successful row expects just the mapped request, not everything the ACEs would allow:
    // asking for FILE_READ_DATA yields FILE_READ_DATA even for SYSTEM, which could have
    // FILE_ALL_ACCESS.
    const DeviceCase cases[] = {
        // The control device: SYSTEM everything, administrators read, write and
        // execute, everyone read and write; the restricted-code ACE matches nobody.
        {"control", kControlSddl, Who::System, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"control", kControlSddl, Who::System, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"control", kControlSddl, Who::System, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true,
         kReadWrite},
        {"control", kControlSddl, Who::System, GENERIC_ALL, "GENERIC_ALL", true, FILE_ALL_ACCESS},
        {"control", kControlSddl, Who::System, GENERIC_EXECUTE, "GENERIC_EXECUTE", true, FILE_GENERIC_EXECUTE},
        {"control", kControlSddl, Who::System, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"control", kControlSddl, Who::System, DELETE, "DELETE", true, DELETE},
        {"control", kControlSddl, Who::Administrator, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"control", kControlSddl, Who::Administrator, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"control", kControlSddl, Who::Administrator, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true,
         kReadWrite},
        {"control", kControlSddl, Who::Administrator, GENERIC_ALL, "GENERIC_ALL", false, 0},
        {"control", kControlSddl, Who::Administrator, GENERIC_EXECUTE, "GENERIC_EXECUTE", true, FILE_GENERIC_EXECUTE},
        {"control", kControlSddl, Who::Administrator, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"control", kControlSddl, Who::Administrator, DELETE, "DELETE", false, 0},
        {"control", kControlSddl, Who::User, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"control", kControlSddl, Who::User, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"control", kControlSddl, Who::User, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true,
         kReadWrite},
        {"control", kControlSddl, Who::User, GENERIC_ALL, "GENERIC_ALL", false, 0},
        {"control", kControlSddl, Who::User, GENERIC_EXECUTE, "GENERIC_EXECUTE", false, 0},
        {"control", kControlSddl, Who::User, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"control", kControlSddl, Who::User, DELETE, "DELETE", false, 0},
        // A disk: everyone may read, write, execute and delete, but only SYSTEM
        // holds every right (WRITE_DAC, WRITE_OWNER).
        {"disk", kDiskSddl, Who::System, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"disk", kDiskSddl, Who::System, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"disk", kDiskSddl, Who::System, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true, kReadWrite},
        {"disk", kDiskSddl, Who::System, GENERIC_ALL, "GENERIC_ALL", true, FILE_ALL_ACCESS},
        {"disk", kDiskSddl, Who::System, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"disk", kDiskSddl, Who::System, DELETE, "DELETE", true, DELETE},
        {"disk", kDiskSddl, Who::Administrator, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"disk", kDiskSddl, Who::Administrator, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"disk", kDiskSddl, Who::Administrator, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true,
         kReadWrite},
        {"disk", kDiskSddl, Who::Administrator, GENERIC_ALL, "GENERIC_ALL", false, 0},
        {"disk", kDiskSddl, Who::Administrator, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"disk", kDiskSddl, Who::Administrator, DELETE, "DELETE", true, DELETE},
        {"disk", kDiskSddl, Who::User, GENERIC_READ, "GENERIC_READ", true, FILE_GENERIC_READ},
        {"disk", kDiskSddl, Who::User, GENERIC_WRITE, "GENERIC_WRITE", true, FILE_GENERIC_WRITE},
        {"disk", kDiskSddl, Who::User, GENERIC_READ | GENERIC_WRITE, "GENERIC_READ|GENERIC_WRITE", true, kReadWrite},
        {"disk", kDiskSddl, Who::User, GENERIC_ALL, "GENERIC_ALL", false, 0},
        {"disk", kDiskSddl, Who::User, GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | DELETE,
         "GENERIC_READ|GENERIC_WRITE|GENERIC_EXECUTE|DELETE", true, kReadWrite | FILE_GENERIC_EXECUTE | DELETE},
        {"disk", kDiskSddl, Who::User, FILE_READ_DATA, "FILE_READ_DATA", true, FILE_READ_DATA},
        {"disk", kDiskSddl, Who::User, DELETE, "DELETE", true, DELETE},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(std::string(c.device) + ", " + NameOf(c.who) + ", " + c.desiredName);
        SecurityDescriptorPtr descriptor = Descriptor(c.sddl);
        // Starts as a value no case expects, so a call that leaves the output unwritten fails the
        // comparison, on refusals as well as on grants.
        ACCESS_MASK granted = 0xDEADBEEF;
        const NTSTATUS status = AccessCheck(*descriptor, *IdentityOf(c.who), c.desired, kFileGenericMapping, &granted);
        EXPECT_NT_STATUS(c.granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED, status);
        EXPECT_EQ(c.granted ? c.expectedGranted : 0u, granted);
    }
}

// With MAXIMUM_ALLOWED the result is the union of what the caller's ACEs allow. For an
// administrator on the control device, BA gives read, write and execute: 0x12019F | 0x1200A0 =
// 0x1201BF. Adding GENERIC_READ to the request does not narrow the answer to reading; the user
// still receives the full kReadWrite.
TEST(AccessCheck, MaximumAllowedGrantsEverythingTheAcesAllow)
{
    struct Case {
        const char* sddl;
        Who who;
        ACCESS_MASK desired;
        NTSTATUS status;
        // Compared in refused rows too, so those must state 0.
        ACCESS_MASK granted;
    };
    const Case cases[] = {
        {kControlSddl, Who::System, MAXIMUM_ALLOWED, STATUS_SUCCESS, FILE_ALL_ACCESS},
        {kControlSddl, Who::Administrator, MAXIMUM_ALLOWED, STATUS_SUCCESS, kReadWrite | FILE_GENERIC_EXECUTE},
        {kControlSddl, Who::User, MAXIMUM_ALLOWED, STATUS_SUCCESS, kReadWrite},
        {kDiskSddl, Who::User, MAXIMUM_ALLOWED, STATUS_SUCCESS, kReadWrite | FILE_GENERIC_EXECUTE | DELETE},
        // Bits asked for beside MAXIMUM_ALLOWED must all be allowed.
        {kControlSddl, Who::User, MAXIMUM_ALLOWED | GENERIC_READ, STATUS_SUCCESS, kReadWrite},
        {kControlSddl, Who::User, MAXIMUM_ALLOWED | DELETE, STATUS_ACCESS_DENIED, 0},
        {kControlSddl, Who::User, MAXIMUM_ALLOWED | GENERIC_ALL, STATUS_ACCESS_DENIED, 0},
        // Nothing allowed at all is a refusal, not an empty grant.
        {"D:P", Who::System, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
        {"D:P(A;;GA;;;SY)", Who::User, MAXIMUM_ALLOWED, STATUS_ACCESS_DENIED, 0},
    };
    for (const Case& c : cases) {
        // The mask is printed in decimal, so a row with MAXIMUM_ALLOWED alone shows as 33554432
        // (0x02000000).
        SCOPED_TRACE(std::string(c.sddl) + ", " + NameOf(c.who) + ", desired " + std::to_string(c.desired));
        ACCESS_MASK granted = 0xDEADBEEF;
        EXPECT_NT_STATUS(c.status, AccessCheck(*Descriptor(c.sddl), *IdentityOf(c.who), c.desired, kFileGenericMapping,
                                               &granted));
        EXPECT_EQ(c.granted, granted);
    }
}

TEST(AccessCheck, AnEmptyDaclRefusesEveryAccessButNone)
{
    // This DACL is present but has no ACEs, which differs from having no DACL: on the platform a
    // null DACL allows everything, an empty one nothing. SYSTEM gets no exemption here.
    SecurityDescriptorPtr empty = Descriptor("D:P");
    ACCESS_MASK granted = 0xDEADBEEF;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                     AccessCheck(*empty, *System(), FILE_READ_DATA, kFileGenericMapping, &granted));
    EXPECT_EQ(0u, granted);
    // An open for no access (to query the device) is granted with nothing.
    granted = 0xDEADBEEF;
    // With no bits requested there is nothing for an ACE to allow, so the call succeeds even
    // against the empty DACL.
    EXPECT_NT_SUCCESS(AccessCheck(*empty, *User(1000, 1000), 0, kFileGenericMapping, &granted));
    EXPECT_EQ(0u, granted);
}

TEST(AccessCheck, AUserSidAceGrantsOnlyThatUid)
{
    // S-1-22-1-N stands for uid N and S-1-22-2-N for gid N. There is no BA or WD ACE, so being an
    // administrator does not help: uid 1000 passes and uid 1001 fails, whatever their kind.
    SecurityDescriptorPtr descriptor = Descriptor("D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-1000)");
    struct Case {
        const char* who;
        IdentityPtr identity;
        bool granted;
    };
    const Case cases[] = {
        {"user 1000", User(1000, 1000), true},
        {"user 1000 of another group", User(1000, 2000, {3000}), true},
        {"administrator 1000", Administrator(1000, 1000), true},
        {"user 1001", User(1001, 1000), false},
        {"user 1001 in group 1000", User(1001, 1001, {1000}), false},  // 1000 as a gid is another SID
        {"administrator 1001", Administrator(1001, 1001), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ACCESS_MASK granted = 0;
        EXPECT_NT_STATUS(c.granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                         AccessCheck(*descriptor, *c.identity, GENERIC_READ | GENERIC_WRITE, kFileGenericMapping,
                                     &granted));
        // The single user ACE has to supply both halves of the request, so success yields the full
        // kReadWrite.
        EXPECT_EQ(c.granted ? kReadWrite : 0u, granted);
    }
}

TEST(AccessCheck, AGroupSidAceGrantsThePrimaryAndSupplementaryGroup)
{
    // The only ACE names gid 500. SYSTEM is refused as well, since no SY ACE is present and its
    // identity does not include that group.
    SecurityDescriptorPtr descriptor = Descriptor("D:P(A;;GR;;;S-1-22-2-500)");
    struct Case {
        const char* who;
        IdentityPtr identity;
        bool granted;
    };
    const Case cases[] = {
        {"primary group 500", User(1000, 500), true},
        {"supplementary group 500", User(1000, 1000, {20, 500}), true},
        {"uid 500, no group 500", User(500, 1000, {20}), false},
        {"SYSTEM", System(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ACCESS_MASK granted = 0;
        EXPECT_NT_STATUS(c.granted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED,
                         AccessCheck(*descriptor, *c.identity, GENERIC_READ, kFileGenericMapping, &granted));
    }
}

// ACEs are taken in order, and each requested bit is settled by the first matching ACE that names
// it. With the deny of 0x2 (FILE_WRITE_DATA) first, GENERIC_WRITE maps to 0x120116, contains that
// bit and is refused. With the allow first, all of its bits are already granted when the deny is
// reached, so the deny changes nothing.
TEST(AccessCheck, ADenyAceRefusesWhatItNamesWhenItComesFirst)
{
    struct Case {
        const char* name;
        const char* sddl;
        // An identity rather than a Who, because one row needs a plain user with uid 1001, which
        // IdentityOf does not build.
        IdentityPtr who;
        ACCESS_MASK desired;
        NTSTATUS status;
        ACCESS_MASK granted;
    };
    // Under MAXIMUM_ALLOWED a deny removes its bits instead of failing the call: 0x12019F without
    // 0x2 leaves 0x12019D.
    const Case cases[] = {
        {"denied write data", "D:P(D;;0x2;;;S-1-22-1-1000)(A;;GRGW;;;WD)", User(1000, 1000), GENERIC_WRITE,
         STATUS_ACCESS_DENIED, 0},
        {"read beside a denied write", "D:P(D;;0x2;;;S-1-22-1-1000)(A;;GRGW;;;WD)", User(1000, 1000), GENERIC_READ,
         STATUS_SUCCESS, FILE_GENERIC_READ},
        {"append beside a denied write", "D:P(D;;0x2;;;S-1-22-1-1000)(A;;GRGW;;;WD)", User(1000, 1000),
         FILE_APPEND_DATA, STATUS_SUCCESS, FILE_APPEND_DATA},
        {"the most allowed lacks the denied bit", "D:P(D;;0x2;;;S-1-22-1-1000)(A;;GRGW;;;WD)", User(1000, 1000),
         MAXIMUM_ALLOWED, STATUS_SUCCESS, kReadWrite & ~FILE_WRITE_DATA},
        {"another user is not denied", "D:P(D;;0x2;;;S-1-22-1-1000)(A;;GRGW;;;WD)", User(1001, 1001), GENERIC_WRITE,
         STATUS_SUCCESS, FILE_GENERIC_WRITE},
        // GENERIC_WRITE maps to READ_CONTROL and SYNCHRONIZE too, which
        // GENERIC_READ needs: denying it denies reading.
        {"denied generic write takes read control", "D:P(D;;GW;;;WD)(A;;GRGW;;;WD)", User(1000, 1000), GENERIC_READ,
         STATUS_ACCESS_DENIED, 0},
        {"an allow before the deny decides", "D:P(A;;GRGW;;;WD)(D;;0x2;;;S-1-22-1-1000)", User(1000, 1000),
         GENERIC_WRITE, STATUS_SUCCESS, FILE_GENERIC_WRITE},
        {"a deny of everyone holds for SYSTEM", "D:P(D;;SD;;;WD)(A;;GA;;;SY)", System(), DELETE, STATUS_ACCESS_DENIED,
         0},
        {"SYSTEM keeps what the deny leaves", "D:P(D;;SD;;;WD)(A;;GA;;;SY)", System(), MAXIMUM_ALLOWED, STATUS_SUCCESS,
         FILE_ALL_ACCESS & ~DELETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ACCESS_MASK granted = 0xDEADBEEF;
        EXPECT_NT_STATUS(c.status, AccessCheck(*Descriptor(c.sddl), *c.who, c.desired, kFileGenericMapping, &granted));
        EXPECT_EQ(c.granted, granted);
    }
}

// Membership is tested with both SDDL aliases and full SIDs, and the two spellings must agree: SY
// with S-1-5-18, BA with S-1-5-32-544. SYSTEM also counts as an administrator, which is why a BA
// ACE applies to it. A string that is not a SID matches nobody.
TEST(AccessCheck, HoldsSidFollowsTheKindOfIdentity)
{
    struct Case {
        const char* sid;
        bool system;
        bool administrator;
        bool user;
    };
    // The administrator is uid 1001 gid 1001, the user uid 1000 gid 1000.
    const Case cases[] = {
        {"SY", true, false, false},
        {"S-1-5-18", true, false, false},
        {"BA", true, true, false},
        {"S-1-5-32-544", true, true, false},
        {"WD", true, true, true},
        {"AU", true, true, true},
        {"RC", false, false, false},
        {"S-1-22-1-1000", false, false, true},
        {"S-1-22-1-1001", false, true, false},
        {"S-1-22-2-1000", false, false, true},
        {"S-1-5-32-545", false, false, false},
        {"not a sid", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        EXPECT_EQ(c.system, HoldsSid(*System(), c.sid));
        EXPECT_EQ(c.administrator, HoldsSid(*IdentityOf(Who::Administrator), c.sid));
        EXPECT_EQ(c.user, HoldsSid(*IdentityOf(Who::User), c.sid));
    }
    // UserSidOf returns the alias for SYSTEM but the uid form for a user, so code comparing its
    // result as text must expect either spelling.
    EXPECT_EQ("SY", UserSidOf(*System()));
    EXPECT_EQ("S-1-22-1-1000", UserSidOf(*IdentityOf(Who::User)));
}

}  // namespace
}  // namespace host::security
