// Opens the I/O manager marks for an access check (a client's, or a kernel
// caller's with OBJ_FORCE_ACCESS_CHECK) touch host files with the requester's
// rights; other kernel opens with the host's own. Needs root, to act as
// another user.
#include <sys/stat.h>
#include <unistd.h>

#include "host/client/client.h"
#include "host/security/identity.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

constexpr uid_t kUserId = 65534;  // nobody
constexpr gid_t kGroupId = 65534;

class HostFsRequesterRights : public HostFsTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "acting as another user needs root; run the suite as root to cover it";
        }
        HostFsTest::SetUp();
    }
};

TEST_F(HostFsRequesterRights, AFileTheRequesterMayNotReadIsDeniedOnlyWhenTheOpenIsChecked)
{
    MakeFile("secret", "root only", 0600);
    auto user = host::security::User(kUserId, kGroupId);
    HANDLE handle = nullptr;
    {
        host::security::ActAs actAs(user);
        EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                         Create(u"secret", GENERIC_READ, kShareAll, FILE_OPEN, kSync, &handle, nullptr,
                                OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK));
        // The kernel caller that does not ask for the check is trusted.
        ASSERT_NT_SUCCESS(Open(u"secret", GENERIC_READ, kShareAll, &handle));
        EXPECT_NT_SUCCESS(ZwClose(handle));
    }

    host::client::Process client(user);
    host::client::Handle clientHandle = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client.Open(NtPath(u"secret"), GENERIC_READ, &clientHandle));
    ASSERT_EQ(0, ::chown(HostPath("secret").c_str(), kUserId, kGroupId));
    ASSERT_NT_SUCCESS(client.Open(NtPath(u"secret"), GENERIC_READ, &clientHandle));
    EXPECT_NT_SUCCESS(client.Close(clientHandle));
}

TEST_F(HostFsRequesterRights, AFolderTheRequesterMayNotEnterHidesWhatIsInIt)
{
    MakeFolder("private", 0700);
    MakeFile("private/file", "x", 0644);
    host::client::Process client(host::security::User(kUserId, kGroupId));
    host::client::Handle handle = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client.Open(NtPath(u"private\\file"), GENERIC_READ, &handle));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client.Open(NtPath(u"private\\missing"), GENERIC_READ, &handle));
}

TEST_F(HostFsRequesterRights, AFileCreatedForARequesterBelongsToIt)
{
    HANDLE handle = nullptr;
    {
        host::security::ActAs actAs(host::security::User(kUserId, kGroupId));
        ASSERT_NT_SUCCESS(Create(u"mine", GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, kSync, &handle, nullptr,
                                 OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK));
    }
    EXPECT_NT_SUCCESS(ZwClose(handle));
    struct stat st {};
    ASSERT_EQ(0, ::stat(HostPath("mine").c_str(), &st));
    EXPECT_EQ(kUserId, st.st_uid);
    EXPECT_EQ(kGroupId, st.st_gid);
}

}  // namespace
}  // namespace host::test
