// Who may do what with a mounted disk: unmount it, open it raw, and see
// its drive letter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <vector>

#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

// These tests check who may unmount a mounted disk, open it raw or see its drive letter, by
// sending the same requests from clients with different identities and comparing the status and
// the object namespace. The fixture adds a second ordinary client, with its own control handle, to
// what the base fixture provides, and needs root because its users differ from the one running the
// test. Tests on the plain base fixture take the running user as owner instead and so run without
// root. In both, a refused request is followed by a check that the disk is still there, and an
// allowed one usually by a check that its names are gone.
class MountSecurity : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        if (geteuid() != 0) {
            // The skip returns from SetUp here, so other_ stays null and the test body does not
            // run. TearDown still does, and resetting a null pointer does nothing.
            GTEST_SKIP() << "needs root to act as other users";
        }
        // Both ids are one below those of user_, so neither the uid nor the gid can match the
        // owner of a disk that user_ mounts.
        other_ = std::make_unique<Process>(OrdinaryUser(kUserUid - 1, kUserGid - 1));
        ASSERT_NT_SUCCESS(other_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &otherControl_));
    }
    void TearDown() override
    {
        // Left to itself the member would live until the fixture's destructor, which runs after
        // the base TearDown. The reset ends this client while the base fixture is still up.
        other_.reset();
        DriverTest::TearDown();
    }
    // Sends a request that has no output buffer and keeps only its status. Volume mounts write a
    // reply, so they go through Control with a buffer instead.
    NTSTATUS Send(Process& client, Handle control, ULONG code, const void* input, ULONG length)
    {
        return Control(client, control, code, input, length).status;
    }
    std::unique_ptr<Process> other_;
    Handle otherControl_ = 0;
};

// The owner is the test's own Linux user, so the image opens without
// switching users and this runs without root; the other user only sends
// requests.
using UnmountRights = DriverTest;

TEST_F(UnmountRights, AnotherUserIsRefusedWhileTheOwnerAndAnAdministratorMayUnmount)
{
    // Called with a size of 0, getgroups only reports how many supplementary groups there are. The
    // second call fills the vector, and the assertion checks that the count has not changed in
    // between.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    ASSERT_EQ(static_cast<int>(groups.size()), getgroups(static_cast<int>(groups.size()), groups.data()));
    Process owner(host::security::User(geteuid(), getegid(), groups, "owner"));
    // The offsets keep the three uids distinct: run as uid 1000, the owner is 1000, this user 1001
    // and the administrator 1002.
    Process other(OrdinaryUser(geteuid() + 1, getegid() + 1));
    // Not uid 0: an administrator who is not also the owner's user.
    Process admin(host::security::Administrator(geteuid() + 2, getegid() + 2, {}, "admin"));
    Handle ownerControl = 0, otherControl = 0, adminControl = 0;
    ASSERT_NT_SUCCESS(owner.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &ownerControl));
    ASSERT_NT_SUCCESS(other.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &otherControl));
    ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &adminControl));
    Image image = MakeImage(65536);
    MAROVEL_VOLUME_MOUNT_REQUEST mount = VolumeMountRequest(image.ntPath, 0, 0, nullptr, u"mine");
    MAROVEL_VOLUME_UNMOUNT_REQUEST unmount = VolumeUnmountRequest(u"\\??\\MarovelDisk_mine\\");

    // The order matters. The refused step leaves its disk for the administrator to unmount, and
    // the owner then needs a new one.
    struct Step {
        const char* who;
        Process& client;
        // Opened by this step's own client; the two must stay paired.
        Handle control;
        NTSTATUS expected;
    } steps[] = {
        {"another user", other, otherControl, STATUS_ACCESS_DENIED},
        {"an administrator", admin, adminControl, STATUS_SUCCESS},
        {"the owner", owner, ownerControl, STATUS_SUCCESS},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.who);
        // Mounts in the first round and the third. The second round finds the disk that the
        // refused unmount left behind.
        if (!host::ob::Exists(u"\\Device\\MarovelDisk_mine")) {
            // One buffer is both input and output, so the reply lands on top of the request.
            // Copying from `mount` each time keeps the original fit for the next round.
            uint8_t buffer[sizeof(mount)];
            std::memcpy(buffer, &mount, sizeof(mount));
            ASSERT_NT_SUCCESS(
                Control(owner, ownerControl, IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(mount), buffer, sizeof(buffer))
                    .status);
        }
        MAROVEL_VOLUME_UNMOUNT_REQUEST request = unmount;
        EXPECT_NT_STATUS(
            step.expected,
            Control(step.client, step.control, IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request)).status);
        // A refusal turns the left side true, so the device must still exist; a success turns it
        // false, so it must be gone. The link is held to the same rule next.
        EXPECT_EQ(!NT_SUCCESS(step.expected), host::ob::Exists(u"\\Device\\MarovelDisk_mine"));
        std::u16string target;
        EXPECT_EQ(!NT_SUCCESS(step.expected),
                  NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\GLOBAL??\\MarovelDisk_mine", &target)))
            << "the link outlives its disk or went before it";
    }
    // True only if the last step failed to unmount, since a failed EXPECT does not end the loop.
    // The disk is then removed here.
    if (host::ob::Exists(u"\\Device\\MarovelDisk_mine")) {
        EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\MarovelDisk_mine\\"));
    }
}

// A drive letter's scope, and another user's private letter, with the
// running user as the owner (so that the image opens without switching
// users and this runs without root): an ordinary user's letter is made in
// that user's own DOS devices and looks free to everyone else, though no one
// else can take it; an administrator's letter is global.
TEST_F(UnmountRights, AnOrdinaryUsersLetterIsTheirOwnAndLooksFreeToAnotherUser)
{
    Process owner(host::security::User(geteuid(), getegid(), {}, "owner"));
    Process other(OrdinaryUser(geteuid() + 1, getegid() + 1));
    // Same uid and gid as the owner, so only the administrator identity differs. The checks at the
    // end thus show that the letter's scope follows that identity and not the uid.
    Process admin(host::security::Administrator(geteuid(), getegid(), {}, "admin"));
    Handle ownerControl = 0, otherControl = 0, adminControl = 0;
    ASSERT_NT_SUCCESS(owner.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &ownerControl));
    ASSERT_NT_SUCCESS(other.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &otherControl));
    ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &adminControl));
    Image mine = MakeImage(65536, "mine.img");
    Image theirs = MakeImage(65536, "theirs.img");
    // A full path into one user's directory, so the check does not depend on who is asking.
    const std::u16string ownLink = host::ob::UserDosDevicesPath(geteuid()) + u"\\J:";
    auto mountJ = [&](Process& client, Handle control, const Image& image) {
        MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(u'J', image.ntPath);
        return Control(client, control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
    };
    ASSERT_NT_SUCCESS(mountJ(owner, ownerControl, mine));
    EXPECT_TRUE(host::ob::Exists(ownLink)) << "made in the owner's own DOS devices";
    EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\J:")) << "an ordinary user's letter is not global";

    // To the other user the letter names nothing and unmounts as a free one,
    // but it is still taken.
    Handle disk = 0;
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, other.Open(u"\\\\.\\J:", GENERIC_READ, &disk));
    MAROVEL_DRIVE_UNMOUNT_REQUEST byLetter = DriveUnmountRequest(u'J');
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER,
                     Control(other, otherControl, IOCTL_MAROVEL_UNMOUNT_DRIVE, &byLetter, sizeof(byLetter)).status);
    // The same missing disk is reported differently by the two requests: an invalid parameter by
    // letter, no such device by name.
    MAROVEL_VOLUME_UNMOUNT_REQUEST byName = VolumeUnmountRequest(u"\\??\\J:\\");
    EXPECT_NT_STATUS(STATUS_NO_SUCH_DEVICE,
                     Control(other, otherControl, IOCTL_MAROVEL_UNMOUNT_VOLUME, &byName, sizeof(byName)).status);
    // A second image is used because the first is already open for writing, and a sharing
    // violation could otherwise hide the letter collision.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, mountJ(admin, adminControl, theirs));
    EXPECT_TRUE(host::ob::Exists(ownLink)) << "another user's requests left the owner's disk alone";
    ASSERT_NT_SUCCESS(owner.Open(u"\\\\.\\J:", GENERIC_READ, &disk)) << "the owner still reaches it";
    EXPECT_NT_SUCCESS(owner.Close(disk));

    // The owner's unmount takes the link; an administrator's letter is global.
    EXPECT_NT_SUCCESS(Control(owner, ownerControl, IOCTL_MAROVEL_UNMOUNT_DRIVE, &byLetter, sizeof(byLetter)).status);
    EXPECT_FALSE(host::ob::Exists(ownLink));
    // The request that collided above now succeeds, as the owner's unmount has freed the letter.
    ASSERT_NT_SUCCESS(mountJ(admin, adminControl, theirs));
    EXPECT_TRUE(host::ob::Exists(u"\\GLOBAL??\\J:"));
    EXPECT_FALSE(host::ob::Exists(ownLink));
    EXPECT_NT_SUCCESS(Control(admin, adminControl, IOCTL_MAROVEL_UNMOUNT_DRIVE, &byLetter, sizeof(byLetter)).status);
    EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\J:"));
}

// The refusal is tried first, while there is a disk for it to leave alone. Each allowed unmount
// removes the disk, so the administrator's turn needs a second mount.
TEST_F(MountSecurity, OnlyTheOwnerAnAdministratorOrTheSystemMayUnmount)
{
    Image image = MakeImage(65536);
    MAROVEL_VOLUME_MOUNT_REQUEST mount = VolumeMountRequest(image.ntPath, 0, 0, nullptr, u"mine");
    uint8_t buffer[sizeof(mount)];
    std::memcpy(buffer, &mount, sizeof(mount));
    ASSERT_NT_SUCCESS(
        Control(*user_, userControl_, IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(mount), buffer, sizeof(buffer)).status);

    MAROVEL_VOLUME_UNMOUNT_REQUEST unmount = VolumeUnmountRequest(u"\\??\\MarovelDisk_mine\\");
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                     Send(*other_, otherControl_, IOCTL_MAROVEL_UNMOUNT_VOLUME, &unmount, sizeof(unmount)));
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDisk_mine"));
    EXPECT_NT_SUCCESS(Send(*user_, userControl_, IOCTL_MAROVEL_UNMOUNT_VOLUME, &unmount, sizeof(unmount)));

    // The reply overwrote the request: send it afresh.
    std::memcpy(buffer, &mount, sizeof(mount));
    ASSERT_NT_SUCCESS(
        Control(*user_, userControl_, IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(mount), buffer, sizeof(buffer)).status);
    Process admin(Admin());
    Handle adminControl = 0;
    ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &adminControl));
    EXPECT_NT_SUCCESS(Send(admin, adminControl, IOCTL_MAROVEL_UNMOUNT_VOLUME, &unmount, sizeof(unmount)));
}

// A volume's name is unique in the whole system (its device name is), so
// its link is global even for an ordinary user's mount: every user sees the
// name, and only the disk's descriptor decides who may open it.
TEST_F(MountSecurity, RawAccessToADiskIsForItsOwnerAndAdministrators)
{
    Image image = MakeImage(65536);
    MAROVEL_VOLUME_MOUNT_REQUEST mount = VolumeMountRequest(image.ntPath, 0, 0, nullptr, u"mine");
    uint8_t buffer[sizeof(mount)];
    std::memcpy(buffer, &mount, sizeof(mount));
    ASSERT_NT_SUCCESS(
        Control(*user_, userControl_, IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(mount), buffer, sizeof(buffer)).status);
    EXPECT_TRUE(host::ob::Exists(u"\\GLOBAL??\\MarovelDisk_mine"));
    EXPECT_FALSE(host::ob::Exists(host::ob::UserDosDevicesPath(kUserUid) + u"\\MarovelDisk_mine"));
    Handle handle = 0;
    // Access denied, not name not found: the global link resolves for this user too, and the
    // refusal comes from the disk itself. A private drive letter fails the other way.
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, other_->Open(u"\\\\.\\MarovelDisk_mine", GENERIC_READ, &handle));
    EXPECT_NT_SUCCESS(user_->Open(u"\\\\.\\MarovelDisk_mine", GENERIC_READ, &handle));
    EXPECT_NT_SUCCESS(user_->Close(handle));
    Process admin(Admin());
    EXPECT_NT_SUCCESS(admin.Open(u"\\\\.\\MarovelDisk_mine", GENERIC_READ, &handle));
    EXPECT_NT_SUCCESS(admin.Close(handle));
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\MarovelDisk_mine\\"));
}

TEST_F(MountSecurity, AnOrdinaryUsersDriveLetterLivesInThatUsersOwnDosDevices)
{
    Image image = MakeImage(65536);
    MAROVEL_DRIVE_MOUNT_REQUEST mount = DriveMountRequest(u'E', image.ntPath);
    ASSERT_NT_SUCCESS(Send(*user_, userControl_, IOCTL_MAROVEL_MOUNT_DRIVE, &mount, sizeof(mount)));

    std::u16string target;
    EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\GLOBAL??\\E:", &target))) << "a global drive letter";
    {
        // \DosDevices resolves by the identity in force, so the lookup has to run as the user. The
        // braces end the impersonation before the next step.
        host::security::ActAs asUser(user_->identity());
        EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target));
        // Volume 0 because this is the test's first mount; a mount placed before it would shift
        // the number.
        EXPECT_EQ(target, u"\\Device\\MarovelDiskVolume0");
    }
    Handle handle = 0;
    EXPECT_NT_SUCCESS(user_->Open(u"\\\\.\\E:", GENERIC_READ, &handle));
    EXPECT_NT_SUCCESS(user_->Close(handle));
    EXPECT_FALSE(NT_SUCCESS(other_->Open(u"\\\\.\\E:", GENERIC_READ, &handle)));

    // A letter the system holds globally is taken for users too.
    Image global = MakeImage(65536, "global.img");
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'G', global.ntPath)));
    Image third = MakeImage(65536, "third.img");
    // A separate image, asked for read-only, keeps a sharing violation or a refused write access
    // from answering in place of the letter collision.
    MAROVEL_DRIVE_MOUNT_REQUEST onG = DriveMountRequest(u'G', third.ntPath, MAROVEL_MOUNT_READ_ONLY);
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION,
                     Send(*other_, otherControl_, IOCTL_MAROVEL_MOUNT_DRIVE, &onG, sizeof(onG)));

    MAROVEL_DRIVE_UNMOUNT_REQUEST unmount = DriveUnmountRequest(u'E');
    EXPECT_NT_SUCCESS(Send(*user_, userControl_, IOCTL_MAROVEL_UNMOUNT_DRIVE, &unmount, sizeof(unmount)));
    {
        host::security::ActAs asUser(user_->identity());
        EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target))) << "the link stayed";
    }
    EXPECT_NT_SUCCESS(UnmountDrive(u'G'));
}

}  // namespace
}  // namespace marovel::test
