// The client's namespace queries: each answers as the process's identity,
// with \?? as that identity sees it, and a logon session's own DOS devices
// closed to every other ordinary user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ob/object_namespace.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::DosDeviceDirectory;
using client::Process;

constexpr uid_t kOwner = 4801;
// The administrator below is built with this same id, so it differs from the stranger only in
// being an administrator.
constexpr uid_t kStranger = 4802;

// Whether the list has the entry for this user, with both its user and its path right. No user
// stands for the global directory. An entry with the right user but another path does not count.
bool Lists(const std::vector<DosDeviceDirectory>& directories, std::optional<std::uint32_t> user)
{
    return std::any_of(directories.begin(), directories.end(), [&](const DosDeviceDirectory& directory) {
        return directory.user == user && directory.path == client::DosDeviceDirectoryOf(user);
    });
}

class ClientQueries : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The owner's private drive letter, made by its full name as a
        // driver makes it from a system thread.
        const std::u16string disk = u"\\Device\\CqDisk";
        // A UNICODE_STRING refers to characters kept elsewhere, so both strings have to live until
        // the call returns.
        UNICODE_STRING link = Unicode(ownLink_);
        UNICODE_STRING target = Unicode(disk);
        ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&link, &target));
    }
    void TearDown() override
    {
        // The link is made anew for each test and has to be gone before the next SetUp makes it
        // under the same name.
        UNICODE_STRING link = Unicode(ownLink_);
        EXPECT_NT_SUCCESS(IoDeleteSymbolicLink(&link));
    }

    // Members are built in this order and destroyed in reverse: the device needs its driver, and
    // the link's name is built from the directory's.
    TestDriver driver_{u"ClientQueryTest"};
    TestDevice device_{driver_, u"\\Device\\CqDisk"};
    const std::u16string ownDirectory_ = client::DosDeviceDirectoryOf(kOwner);
    const std::u16string ownLink_ = ownDirectory_ + u"\\Cq:";
    Process owner_{client::User(kOwner, kOwner)};
    Process stranger_{client::User(kStranger, kStranger)};
    Process admin_{client::Administrator(kStranger, kStranger)};
};

TEST_F(ClientQueries, ALinkIsReadThroughTheCallersOwnViewOfDosDevices)
{
    struct Case {
        const char* who;
        Process& process;
        std::u16string path;
        NTSTATUS expected;
    } cases[] = {
        {"the owner, by \\??", owner_, u"\\??\\Cq:", STATUS_SUCCESS},
        {"the owner, by \\\\.\\", owner_, u"\\\\.\\Cq:", STATUS_SUCCESS},
        {"the owner, by its full name", owner_, ownLink_, STATUS_SUCCESS},
        {"another user, by \\??", stranger_, u"\\??\\Cq:", STATUS_OBJECT_NAME_NOT_FOUND},
        {"another user, by its full name", stranger_, ownLink_, STATUS_ACCESS_DENIED},
        {"an administrator, by \\??: global names only", admin_, u"\\??\\Cq:", STATUS_OBJECT_NAME_NOT_FOUND},
        {"an administrator, by its full name", admin_, ownLink_, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // A fresh string for each row, so a failed query is seen to leave it empty and no target
        // from an earlier row can pass for an answer.
        std::u16string target;
        EXPECT_NT_STATUS(c.expected, c.process.QuerySymbolicLink(c.path, &target)) << c.who;
        EXPECT_EQ(NT_SUCCESS(c.expected) ? u"\\Device\\CqDisk" : u"", target) << c.who;
    }
}

TEST_F(ClientQueries, OnlyTheOwnerAndAdministratorsListALogonSessionsDosDevices)
{
    std::vector<std::u16string> names;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, stranger_.QueryDirectory(ownDirectory_, &names));
    // The folder that holds the sessions' directories is closed to an ordinary user as well, so
    // the stranger cannot list it either.
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, stranger_.QueryDirectory(ob::Namespace::kSessionDosDevices, &names));
    EXPECT_TRUE(names.empty());
    for (Process* allowed : {&owner_, &admin_}) {
        // Clears the names left by the previous process, so the comparison sees one answer only.
        names.clear();
        ASSERT_NT_SUCCESS(allowed->QueryDirectory(ownDirectory_, &names));
        EXPECT_EQ(std::vector<std::u16string>{u"Cq:"}, names);
    }

    const std::vector<DosDeviceDirectory> own = owner_.QueryDosDeviceDirectories();
    // The owner sees two directories, the global one and its own, and the global one has to come
    // first.
    EXPECT_EQ(2u, own.size());
    EXPECT_TRUE(Lists(own, std::nullopt)) << "\\GLOBAL?? first";
    EXPECT_EQ(std::nullopt, own.front().user);
    EXPECT_TRUE(Lists(own, kOwner));
    EXPECT_FALSE(Lists(stranger_.QueryDosDeviceDirectories(), kOwner));
    EXPECT_TRUE(Lists(admin_.QueryDosDeviceDirectories(), kOwner));
}

TEST_F(ClientQueries, TheDeviceBehindAPathIsFoundAsTheCallerWouldOpenIt)
{
    std::u16string driverName;
    std::u16string remaining;
    // The lookup follows the link to the device and stops there. What is left of the path, \below,
    // is handed back with the name of the device's driver.
    ASSERT_NT_SUCCESS(owner_.QueryDeviceDriver(u"\\\\.\\Cq:\\below", &driverName, &remaining));
    EXPECT_EQ(u"\\Driver\\ClientQueryTest", driverName);
    EXPECT_EQ(u"\\below", remaining);
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, stranger_.QueryDeviceDriver(u"\\\\.\\Cq:", &driverName, &remaining));
    // This name exists but is a directory of links, not a device, so the status is a type mismatch
    // and not a missing name.
    EXPECT_NT_STATUS(STATUS_OBJECT_TYPE_MISMATCH, owner_.QueryDeviceDriver(u"\\GLOBAL??", &driverName, &remaining));
}

}  // namespace
}  // namespace host::test
