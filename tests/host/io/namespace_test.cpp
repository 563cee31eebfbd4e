// Conformance of the object namespace: standard directories, name collisions,
// lookup statuses, links followed in the middle of a path, case-insensitive
// names and the per-identity view behind \??.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "io.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ob/namespace_query.h"
#include "host/ob/object_namespace.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "zw.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

NTSTATUS CreateLink(const std::u16string& link, const std::u16string& target)
{
    UNICODE_STRING linkName = Unicode(link);
    UNICODE_STRING targetName = Unicode(target);
    return IoCreateSymbolicLink(&linkName, &targetName);
}

// Resolves the name for the identity in force, as CreateLink does, and removes the link itself. A
// missing name and an object that is no link both give STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS DeleteLink(const std::u16string& link)
{
    UNICODE_STRING linkName = Unicode(link);
    return IoDeleteSymbolicLink(&linkName);
}

// The fixture owns only the driver. Links belong to the namespace and not to a test object, so
// each test deletes those it made, or their names would stay taken.
class ObjectNamespace : public ::testing::Test {
protected:
    // Records the name the device was opened with.
    void RecordCreates(TestDevice& device, std::u16string* fileName)
    {
        // The handler keeps the pointer, so the string has to outlive the device's last open. The
        // name is copied because its buffer belongs to the file object.
        device.On(IRP_MJ_CREATE, [fileName](PDEVICE_OBJECT, PIRP irp) {
            const UNICODE_STRING& name = IoGetCurrentIrpStackLocation(irp)->FileObject->FileName;
            // Length counts bytes: the 14 characters of \var\Lib\x.img are 28 bytes.
            fileName->assign(name.Buffer, name.Length / sizeof(WCHAR));
            return Complete(irp, STATUS_SUCCESS);
        });
    }

    TestDriver driver_{u"NamespaceTest"};
};

TEST_F(ObjectNamespace, RootHoldsTheStandardDirectories)
{
    std::vector<std::u16string> root = ob::ListDirectory(u"\\");
    for (const char16_t* name : {u"Device", u"Driver", u"FileSystem", u"GLOBAL??", u"Sessions"}) {
        EXPECT_NE(std::find(root.begin(), root.end(), name), root.end()) << ToUtf8(name);
    }
    EXPECT_TRUE(ob::Exists(u"\\Driver\\NamespaceTest"));
}

TEST_F(ObjectNamespace, CreatingATakenNameCollides)
{
    TestDevice first(driver_, u"\\Device\\NsCollide");
    // Only the case differs from the first device's name, and that is enough to collide; second
    // must stay null.
    std::u16string text = u"\\Device\\NSCOLLIDE";
    UNICODE_STRING name = Unicode(text);
    PDEVICE_OBJECT second = nullptr;
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION,
                     IoCreateDevice(driver_.object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second));
    EXPECT_EQ(second, nullptr);

    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsCollide", u"\\Device\\NsCollide"));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, CreateLink(u"\\DosDevices\\nscollide", u"\\Device\\X"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\??\\NsCollide"));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, DeleteLink(u"\\??\\NsCollide"));
}

TEST_F(ObjectNamespace, LookupFailuresSayWhatIsWrongWithThePath)
{
    TestDevice device(driver_, u"\\Device\\NsLookup");
    // Two links that lead to each other; the first can be made while its target is still missing.
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsCycleA", u"\\GLOBAL??\\NsCycleB"));
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsCycleB", u"\\??\\NsCycleA"));
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsDangling", u"\\Device\\NsNowhere"));
    struct Case {
        const char16_t* path;
        NTSTATUS expected;
    };
    // A missing last part gives NAME_NOT_FOUND, a missing directory before it PATH_NOT_FOUND.
    // Without a leading backslash the path has bad syntax, and an empty part, in the middle or at
    // the end, makes the name invalid. The cycle must end in a status and not in a loop, and the
    // dangling link gives that of its target: \Device is there, NsNowhere is not.
    const Case cases[] = {
        {u"\\Device\\NsMissing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\NsNoDirectory\\NsLookup", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\NsNoDirectory\\Leaf", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"Device\\NsLookup", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Device\\\\NsLookup", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\", STATUS_OBJECT_NAME_INVALID},
        {u"", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\NsCycleA", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\NsDangling", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},  // a directory is not a file
        {u"\\Device\\NsLookup", STATUS_SUCCESS},
    };
    Process system(security::System());
    for (const Case& c : cases) {
        Handle handle = 0;
        EXPECT_NT_STATUS(c.expected, system.Open(c.path, GENERIC_READ, &handle)) << ToUtf8(c.path);
    }
    // Closes the handle of the one case that succeeds, so nothing holds the device when the test
    // lets it go.
    system.CloseAll();
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsCycleA"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsCycleB"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsDangling"));
}

TEST_F(ObjectNamespace, LinksAreFollowedInTheMiddleOfAPathAndTheRestGoesToTheDevice)
{
    TestDevice volume(driver_, u"\\Device\\NsVolume", 0, FILE_DEVICE_DISK_FILE_SYSTEM);
    std::u16string fileName;
    RecordCreates(volume, &fileName);
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\Q:", u"\\Device\\NsVolume"));
    {
        Process system(security::System());
        Handle handle = 0;
        // The link is matched as Q: without regard to case and replaced by \Device\NsVolume; what
        // follows it reaches the device with its own case kept.
        ASSERT_NT_SUCCESS(system.Open(u"\\\\.\\q:\\var\\Lib\\x.img", GENERIC_READ, &handle));
        EXPECT_EQ(fileName, u"\\var\\Lib\\x.img");
        ASSERT_NT_SUCCESS(system.Open(u"\\DosDevices\\Q:", GENERIC_READ, &handle));
        // The string still held the first path, so an empty one shows that the second open was
        // recorded with nothing left after the link.
        EXPECT_EQ(fileName, u"");
    }
    std::u16string target;
    EXPECT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\??\\Q:", &target));
    EXPECT_EQ(target, u"\\Device\\NsVolume");
    EXPECT_TRUE(ob::Exists(u"\\global??\\q:"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\DosDevices\\q:"));
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\Q:"));
}

TEST_F(ObjectNamespace, NamesCompareWithoutRegardToCase)
{
    TestDevice device(driver_, u"\\Device\\NsCaseName");
    // The target is spelled in another case than the device, so the open through the link has to
    // ignore case twice, for the link and for what it names.
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsCaseLink", u"\\DEVICE\\nscasename"));
    Process system(security::System());
    Handle handle = 0;
    EXPECT_NT_SUCCESS(system.Open(u"\\device\\NSCASENAME", GENERIC_READ, &handle));
    EXPECT_NT_SUCCESS(system.Open(u"\\\\.\\nscaselink", GENERIC_READ, &handle));
    EXPECT_EQ(device.Calls(IRP_MJ_CREATE), 2);
    system.CloseAll();
    // The name keeps the case it was created with.
    std::vector<std::u16string> names = ob::ListDirectory(u"\\GLOBAL??");
    EXPECT_NE(std::find(names.begin(), names.end(), u"NsCaseLink"), names.end());
    EXPECT_NT_SUCCESS(DeleteLink(u"\\??\\NSCASELINK"));
}

TEST_F(ObjectNamespace, DosDevicesOfAUserAreSearchedBeforeGlobalOnes)
{
    TestDevice global(driver_, u"\\Device\\NsGlobalTarget");
    TestDevice own(driver_, u"\\Device\\NsOwnTarget");
    {
        security::ActAs asUser(security::User(4101, 4101));
        // A user's \?? link goes to the user's own directory, made on demand.
        ASSERT_NT_SUCCESS(CreateLink(u"\\??\\NsShadowed", u"\\Device\\NsOwnTarget"));
    }
    EXPECT_TRUE(ob::Exists(ob::UserDosDevicesPath(4101) + u"\\NsShadowed"));
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\NsShadowed"));
    // The system's global name is made afterwards: a user's name never blocks it.
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsShadowed", u"\\Device\\NsGlobalTarget"));

    Process user(security::User(4101, 4101));
    Process otherUser(security::User(4102, 4102));
    Process admin(security::Administrator(4103, 4103));
    Handle handle = 0;
    // The same name reaches two devices. For user 4101 the own link wins: one create there, none
    // on the global device. The other user and the administrator have no such name of their own
    // and fall through to the global link, which brings that device to two.
    ASSERT_NT_SUCCESS(user.Open(u"\\\\.\\NsShadowed", GENERIC_READ, &handle));
    EXPECT_EQ(own.Calls(IRP_MJ_CREATE), 1);
    EXPECT_EQ(global.Calls(IRP_MJ_CREATE), 0);
    ASSERT_NT_SUCCESS(otherUser.Open(u"\\DosDevices\\NsShadowed", GENERIC_READ, &handle));
    ASSERT_NT_SUCCESS(admin.Open(u"\\??\\NsShadowed", GENERIC_READ, &handle));
    EXPECT_EQ(global.Calls(IRP_MJ_CREATE), 2);
    EXPECT_EQ(own.Calls(IRP_MJ_CREATE), 1);

    std::u16string target;
    {
        security::ActAs asUser(security::User(4101, 4101));
        // In-process queries take the identity from ActAs as well: inside the block the answer is
        // the user's target, after it the global one.
        ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\DosDevices\\NsShadowed", &target));
        EXPECT_EQ(target, u"\\Device\\NsOwnTarget");
    }
    ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\DosDevices\\NsShadowed", &target));
    EXPECT_EQ(target, u"\\Device\\NsGlobalTarget");

    user.CloseAll();
    otherUser.CloseAll();
    admin.CloseAll();
    EXPECT_NT_SUCCESS(DeleteLink(ob::UserDosDevicesPath(4101) + u"\\NsShadowed"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsShadowed"));
}

// As on the platform, a name collides only in the directory it goes into: a
// user's own link may stand in front of a global one of the same name, in
// that user's view alone (the driver refuses to make one for a drive letter).
TEST_F(ObjectNamespace, AUsersDosDeviceMayShadowAGlobalNameInThatUsersViewOnly)
{
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsTaken:", u"\\Device\\X"));
    {
        security::ActAs asUser(security::User(4301, 4301));
        // Spelled in another case than the global name, and still no collision, as the two live in
        // different directories.
        EXPECT_NT_SUCCESS(CreateLink(u"\\??\\nstaken:", u"\\Device\\Y"));
        EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, CreateLink(u"\\DosDevices\\NsTaken:", u"\\Device\\Z"))
            << "the user's own directory holds the name now";
        std::u16string own;
        ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\DosDevices\\NsTaken:", &own));
        // Y and not Z: the refused link left the first one as it was.
        EXPECT_EQ(own, u"\\Device\\Y");
    }
    EXPECT_TRUE(ob::Exists(ob::UserDosDevicesPath(4301) + u"\\NsTaken:"));
    std::u16string target;
    ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\DosDevices\\NsTaken:", &target));
    EXPECT_EQ(target, u"\\Device\\X") << "everyone else still sees the global name";
    {
        security::ActAs asOther(security::User(4302, 4302));
        ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\??\\NsTaken:", &target));
        EXPECT_EQ(target, u"\\Device\\X");
    }
    EXPECT_NT_SUCCESS(DeleteLink(ob::UserDosDevicesPath(4301) + u"\\NsTaken:"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsTaken:"));
}

TEST_F(ObjectNamespace, AUsersDosDeviceIsSeenAndDeletedOnlyWithThatUsersIdentity)
{
    TestDevice device(driver_, u"\\Device\\NsPrivateTarget");
    // Held in variables because each identity is used both for ActAs on this thread and for a
    // client process.
    security::IdentityPtr owner = security::User(4401, 4401);
    security::IdentityPtr stranger = security::User(4402, 4402);
    {
        security::ActAs asOwner(owner);
        ASSERT_NT_SUCCESS(CreateLink(u"\\DosDevices\\NsPrivate:", u"\\Device\\NsPrivateTarget"));
    }
    // Invisible to another user and to the system's global view.
    std::u16string target;
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\NsPrivate:"));
    // The lookup falls back from a user's own directory to the global one, and not to another
    // user's, so the stranger and the system both get a missing name.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, ob::QuerySymbolicLink(u"\\??\\NsPrivate:", &target));
    Handle handle = 0;
    Process system(security::System());
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, system.Open(u"\\\\.\\NsPrivate:", GENERIC_READ, &handle));
    Process other(stranger);
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, other.Open(u"\\\\.\\NsPrivate:", GENERIC_READ, &handle));
    Process own(owner);
    EXPECT_NT_SUCCESS(own.Open(u"\\\\.\\NsPrivate:", GENERIC_READ, &handle));
    own.CloseAll();

    // Deleting resolves \DosDevices for the caller: only the owner finds it.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, DeleteLink(u"\\DosDevices\\NsPrivate:"));
    {
        security::ActAs asStranger(stranger);
        EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, DeleteLink(u"\\DosDevices\\NsPrivate:"));
    }
    EXPECT_TRUE(ob::Exists(ob::UserDosDevicesPath(4401) + u"\\NsPrivate:"));
    {
        security::ActAs asOwner(owner);
        EXPECT_NT_SUCCESS(DeleteLink(u"\\DosDevices\\NsPrivate:"));
    }
    EXPECT_FALSE(ob::Exists(ob::UserDosDevicesPath(4401) + u"\\NsPrivate:"));
}

TEST_F(ObjectNamespace, AUsersDosDevicesAreTheDirectoryNamedByItsLogonSessionsLuid)
{
    // The last part is the session's LUID, high half and low half in eight hex digits each; the
    // low half is the user id, 999 being 0x3e7.
    EXPECT_EQ(u"\\Sessions\\0\\DosDevices\\00000001-000003e7",
              ob::Namespace::DosDevicesPathOf(*security::User(999, 1)));
    EXPECT_EQ(u"", ob::Namespace::DosDevicesPathOf(*security::Administrator(999, 1)));
    EXPECT_EQ(u"", ob::Namespace::DosDevicesPathOf(*security::System()));
    // The way back from name to user takes hex digits in either case.
    EXPECT_EQ(std::optional<uid_t>(999), ob::UserOfDosDevices(u"00000001-000003E7"));
    // Refused in turn for a high half of 0, a low half not padded to eight digits, a character
    // after the end, and a missing high half.
    for (const char16_t* name : {u"00000000-000003e7", u"00000001-3e7", u"00000001-000003e7x", u"999"}) {
        EXPECT_EQ(std::nullopt, ob::UserOfDosDevices(name)) << ToUtf8(name);
    }
}

// A driver names a user's drive letter by its full name, from a system
// thread: it is that user's \?? name, and the directory is there for it.
TEST_F(ObjectNamespace, ALinkMadeByItsFullNameInAUsersDosDevicesIsThatUsersOwnName)
{
    TestDevice device(driver_, u"\\Device\\NsFullNameTarget");
    const std::u16string own = ob::UserDosDevicesPath(4601) + u"\\NsFull:";
    // Made with no ActAs in force and before user 4601 has done anything here, so the user's
    // directory has to come into being through the full name alone.
    ASSERT_NT_SUCCESS(CreateLink(own, u"\\Device\\NsFullNameTarget"));
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\NsFull:"));
    Process user(security::User(4601, 4601));
    Process other(security::User(4602, 4602));
    Handle handle = 0;
    EXPECT_NT_SUCCESS(user.Open(u"\\\\.\\NsFull:", GENERIC_READ, &handle));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, other.Open(u"\\\\.\\NsFull:", GENERIC_READ, &handle));
    user.CloseAll();

    // By its full name too, a name the system holds globally may be made in
    // a user's directory, and the global one stays as it was.
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsFullTaken:", u"\\Device\\X"));
    EXPECT_NT_SUCCESS(CreateLink(ob::UserDosDevicesPath(4601) + u"\\nsfulltaken:", u"\\Device\\NsFullNameTarget"));
    std::u16string target;
    ASSERT_NT_SUCCESS(ob::QuerySymbolicLink(u"\\GLOBAL??\\NsFullTaken:", &target));
    EXPECT_EQ(target, u"\\Device\\X");
    EXPECT_NT_SUCCESS(DeleteLink(ob::UserDosDevicesPath(4601) + u"\\nsfulltaken:"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsFullTaken:"));
    EXPECT_NT_SUCCESS(DeleteLink(own));
    EXPECT_FALSE(ob::Exists(own));
}

TEST_F(ObjectNamespace, AdministratorsAndTheSystemCreateDosDevicesGlobally)
{
    {
        security::ActAs asAdmin(security::Administrator(4201, 4201));
        ASSERT_NT_SUCCESS(CreateLink(u"\\DosDevices\\NsAdminLink", u"\\Device\\X"));
    }
    EXPECT_TRUE(ob::Exists(u"\\GLOBAL??\\NsAdminLink"));
    // Even making a link gives an administrator no directory of its own.
    EXPECT_FALSE(ob::Exists(ob::UserDosDevicesPath(4201)));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsAdminLink"));
}

TEST_F(ObjectNamespace, DeletingSomethingThatIsNotALinkIsRefused)
{
    TestDevice device(driver_, u"\\Device\\NsNotALink");
    // The two calls report the same device differently: a delete says there is no link of that
    // name, a query that the object is of the wrong type.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, DeleteLink(u"\\Device\\NsNotALink"));
    EXPECT_TRUE(ob::Exists(u"\\Device\\NsNotALink"));
    std::u16string target;
    EXPECT_NT_STATUS(STATUS_OBJECT_TYPE_MISMATCH, ob::QuerySymbolicLink(u"\\Device\\NsNotALink", &target));
}

// ZwOpenSymbolicLinkObject opens the link a name is (never what it leads
// to), tells a missing name from a missing folder and from an object of
// another kind, and fails as the fault plan says before it looks.
TEST_F(ObjectNamespace, ZwOpenSymbolicLinkObjectOpensOnlyALink)
{
    TestDevice device(driver_, u"\\Device\\NsLinkTarget");
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsOpenable:", u"\\Device\\NsLinkTarget"));
    ASSERT_NT_SUCCESS(CreateLink(u"\\GLOBAL??\\NsDangling:", u"\\Device\\NsNothing"));
    // Opens by name as a kernel caller. The attributes only point at name, and both live until the
    // call returns.
    auto open = [](const std::u16string& path, HANDLE* handle) {
        UNICODE_STRING name = Unicode(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        return ZwOpenSymbolicLinkObject(handle, SYMBOLIC_LINK_QUERY, &attributes);
    };
    struct Case {
        const char* what;
        std::u16string path;
        NTSTATUS expected;
    };
    // A dangling link opens like any other, as its target is not looked up. A device has no
    // children in the namespace, so a name below one is a type mismatch and not a missing folder.
    const Case cases[] = {
        {"a link to a device", u"\\GLOBAL??\\nsopenable:", STATUS_SUCCESS},
        {"a link to nothing", u"\\GLOBAL??\\NsDangling:", STATUS_SUCCESS},
        {"a missing name", u"\\GLOBAL??\\NsMissing:", STATUS_OBJECT_NAME_NOT_FOUND},
        {"a name in a missing folder", u"\\NsNoFolder\\X", STATUS_OBJECT_PATH_NOT_FOUND},
        {"a device", u"\\Device\\NsLinkTarget", STATUS_OBJECT_TYPE_MISMATCH},
        {"a folder", u"\\GLOBAL??", STATUS_OBJECT_TYPE_MISMATCH},
        {"a name below a device", u"\\Device\\NsLinkTarget\\file", STATUS_OBJECT_TYPE_MISMATCH},
    };
    // Taken before the loop, which closes what it opens, so an equal count afterwards shows that
    // no refused open left a handle behind.
    const size_t handlesBefore = ob::HandleCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE handle = nullptr;
        EXPECT_NT_STATUS(c.expected, open(c.path, &handle));
        EXPECT_EQ(NT_SUCCESS(c.expected), handle != nullptr);
        if (handle != nullptr) {
            EXPECT_NT_SUCCESS(ZwClose(handle));
        }
    }
    EXPECT_EQ(handlesBefore, ob::HandleCount());
    EXPECT_EQ(0, device.Calls(IRP_MJ_CREATE)) << "the link is opened, not the device behind it";

    // The link exists and opened a moment ago, so the status can come only from the plan, which
    // fails the next call.
    fault::FailOnCall("ZwOpenSymbolicLinkObject", 1, STATUS_INSUFFICIENT_RESOURCES);
    HANDLE handle = nullptr;
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, open(u"\\GLOBAL??\\NsOpenable:", &handle));
    EXPECT_EQ(nullptr, handle);
    // Ends the plan before the cleanup and later tests make calls of their own.
    fault::Reset();
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsOpenable:"));
    EXPECT_NT_SUCCESS(DeleteLink(u"\\GLOBAL??\\NsDangling:"));
}

}  // namespace
}  // namespace host::test
