// Drive letters across identities: a letter is held by one disk in the
// whole system, whichever namespace its link is in; every link is deleted
// where it was made; and another user's private letter looks free.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "host/fs/fs_accounting.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "io.h"
#include "tests/driver/driver_fixture.h"

namespace marovel::test {
namespace {

UNICODE_STRING Counted(std::u16string& text)
{
    auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
    return UNICODE_STRING{bytes, bytes, text.data()};
}

class DriveLetters : public DriverTest {
protected:
    struct Client {
        const char* who;
        Process* process;
        Handle control;
    };

    void SetUp() override
    {
        DriverTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as other users";
        }
        bob_ = std::make_unique<Process>(OrdinaryUser(kUserUid - 1, kUserGid - 1));
        admin_ = std::make_unique<Process>(Admin());
        ASSERT_NT_SUCCESS(bob_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &bobControl_));
        ASSERT_NT_SUCCESS(admin_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &adminControl_));
    }
    void TearDown() override
    {
        bob_.reset();
        admin_.reset();
        DriverTest::TearDown();
    }

    Client Ann() { return {"ann", user_.get(), userControl_}; }
    Client Bob() { return {"bob", bob_.get(), bobControl_}; }
    Client Administrator() { return {"admin", admin_.get(), adminControl_}; }

    NTSTATUS Mount(const Client& client, char16_t letter, const Image& image)
    {
        MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(letter, image.ntPath);
        return Control(*client.process, client.control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
    }
    NTSTATUS Unmount(const Client& client, char16_t letter)
    {
        MAROVEL_DRIVE_UNMOUNT_REQUEST request = DriveUnmountRequest(letter);
        return Control(*client.process, client.control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request)).status;
    }
    NTSTATUS UnmountByName(const Client& client, const std::u16string& mountPoint)
    {
        MAROVEL_VOLUME_UNMOUNT_REQUEST request = VolumeUnmountRequest(mountPoint);
        return Control(*client.process, client.control, IOCTL_MAROVEL_UNMOUNT_VOLUME, &request, sizeof(request)).status;
    }

    // Where a letter's link lives for each identity's view.
    static std::u16string GlobalLink(char16_t letter) { return std::u16string(u"\\GLOBAL??\\") + letter + u':'; }
    static std::u16string UserLink(uid_t uid, char16_t letter)
    {
        return host::ob::UserDosDevicesPath(uid) + u'\\' + letter + u':';
    }
    std::u16string LinkOf(const Client& client, char16_t letter) const
    {
        if (client.process->identity()->IsAdministrator()) {
            return GlobalLink(letter);
        }
        return UserLink(client.process->identity()->uid, letter);
    }
    // The letter has no link anywhere: globally or in either user's names.
    void ExpectNoLinkAnywhere(char16_t letter)
    {
        EXPECT_FALSE(host::ob::Exists(GlobalLink(letter)));
        EXPECT_FALSE(host::ob::Exists(UserLink(kUserUid, letter)));
        EXPECT_FALSE(host::ob::Exists(UserLink(kUserUid - 1, letter)));
    }

    std::unique_ptr<Process> bob_;
    std::unique_ptr<Process> admin_;
    Handle bobControl_ = 0;
    Handle adminControl_ = 0;
};

TEST_F(DriveLetters, ASecondMountOnAHeldLetterCollidesForEveryPairOfClients)
{
    Image first = MakeImage(65536, "first.img");
    Image second = MakeImage(65536, "second.img");
    const Client clients[] = {Ann(), Bob(), Administrator()};
    for (const Client& holder : clients) {
        for (const Client& other : clients) {
            SCOPED_TRACE(std::string(holder.who) + " holds J:, " + other.who + " mounts on it");
            ASSERT_NT_SUCCESS(Mount(holder, u'J', first));
            const std::u16string holderLink = LinkOf(holder, u'J');
            ASSERT_TRUE(host::ob::Exists(holderLink));

            unsigned opensBefore = host::fault::CallCount("ZwCreateFile");
            EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, Mount(other, u'j', second));
            EXPECT_EQ(host::fault::CallCount("ZwCreateFile"), opensBefore) << "the image was opened";
            EXPECT_EQ(host::kmdf::Live().devices, 2u) << "a device was left";
            EXPECT_EQ(host::fs::OpenFileCount(), 1u);

            // The holder's disk is the one a lookup by the letter finds.
            EXPECT_NT_SUCCESS(Unmount(holder, u'J'));
            EXPECT_EQ(host::fs::OpenFileCount(), 0u);
            EXPECT_EQ(host::kmdf::Live().devices, 1u);
            ExpectNoLinkAnywhere(u'J');
        }
    }
}

// Review scenario: an ordinary user's unmount deleted a global E: that an
// administrator mounted after the user, because the framework deleted the
// link a second time by a name that then resolved to \GLOBAL??\E:.
TEST_F(DriveLetters, AUsersUnmountDeletesOnlyItsOwnLinkAndNoGlobalOneOfThatLetter)
{
    Image annImage = MakeImage(65536, "ann.img");
    Image adminImage = MakeImage(65536, "admin.img");
    ASSERT_NT_SUCCESS(Mount(Ann(), u'E', annImage));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, Mount(Administrator(), u'E', adminImage));

    // A global E: that the system makes meanwhile is not the disk's to delete.
    std::u16string globalName = u"\\GLOBAL??\\E:";
    std::u16string elsewhereName = u"\\Device\\Elsewhere";
    UNICODE_STRING global = Counted(globalName);
    UNICODE_STRING elsewhere = Counted(elsewhereName);
    {
        host::security::ActAs asSystem(host::security::System());
        ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&global, &elsewhere));
    }
    EXPECT_NT_SUCCESS(Unmount(Ann(), u'E'));
    EXPECT_FALSE(host::ob::Exists(UserLink(kUserUid, u'E')));
    std::u16string target;
    EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\GLOBAL??\\E:", &target)) << "the global E: was deleted";
    EXPECT_EQ(target, u"\\Device\\Elsewhere");
    {
        host::security::ActAs asSystem(host::security::System());
        ASSERT_NT_SUCCESS(IoDeleteSymbolicLink(&global));
    }

    ASSERT_NT_SUCCESS(Mount(Administrator(), u'E', adminImage));
    EXPECT_NT_SUCCESS(Unmount(Administrator(), u'E'));
    ExpectNoLinkAnywhere(u'E');
}

// Review scenario: an administrator mounted on a letter a user held
// privately; the administrator's unmount then took the user's disk and left
// its own mounted, unlisted, with its image open.
TEST_F(DriveLetters, AnAdministratorsMountOnAUsersLetterCollidesAndLeavesItsImageFree)
{
    Image annImage = MakeImage(65536, "ann.img");
    Image adminImage = MakeImage(65536, "admin.img");
    ASSERT_NT_SUCCESS(Mount(Ann(), u'J', annImage));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, Mount(Administrator(), u'J', adminImage));
    // The refused image is not held: it mounts on another letter at once.
    ASSERT_NT_SUCCESS(Mount(Administrator(), u'K', adminImage));

    // J: is the user's disk, the only one on it; an administrator may unmount it.
    EXPECT_NT_SUCCESS(Unmount(Administrator(), u'J'));
    ExpectNoLinkAnywhere(u'J');
    EXPECT_EQ(host::fs::OpenFileCount(), 1u) << "the administrator's K: only";
    EXPECT_NT_SUCCESS(Unmount(Administrator(), u'K'));
    EXPECT_EQ(host::kmdf::Live().devices, 1u);
}

// Review scenario: two users each held J:; the second could not unmount
// their own disk, and a lookup by letter found the first user's.
TEST_F(DriveLetters, ASecondUsersMountOnAUsersLetterCollidesAndEachKeepsWhatIsTheirs)
{
    Image annImage = MakeImage(65536, "ann.img");
    Image bobImage = MakeImage(65536, "bob.img");
    ASSERT_NT_SUCCESS(Mount(Ann(), u'J', annImage));
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, Mount(Bob(), u'J', bobImage));
    EXPECT_FALSE(host::ob::Exists(UserLink(kUserUid - 1, u'J')));

    ASSERT_NT_SUCCESS(Mount(Bob(), u'K', bobImage));
    EXPECT_NT_SUCCESS(Unmount(Bob(), u'K'));
    EXPECT_TRUE(host::ob::Exists(UserLink(kUserUid, u'J'))) << "bob's unmount touched ann's disk";
    EXPECT_NT_SUCCESS(Unmount(Ann(), u'J'));
    ExpectNoLinkAnywhere(u'J');
}

// Another ordinary user has no name for a letter that lives in its owner's
// DOS devices: the unmount answers as for a letter no disk holds. A global
// letter is everyone's name, so it is refused as someone else's disk.
TEST_F(DriveLetters, AnotherUsersUnmountOfAPrivateLetterAnswersAsIfTheLetterWereFree)
{
    Image annImage = MakeImage(65536, "ann.img");
    Image adminImage = MakeImage(65536, "admin.img");
    ASSERT_NT_SUCCESS(Mount(Ann(), u'J', annImage));
    ASSERT_NT_SUCCESS(Mount(Administrator(), u'K', adminImage));
    struct Case {
        const char* what;
        char16_t letter;             // unmount by letter, or
        const char16_t* mountPoint;  // by mount point name
        NTSTATUS status;
    };
    const Case cases[] = {
        {"a free letter", u'L', nullptr, STATUS_INVALID_PARAMETER},
        {"ann's J: by letter", u'j', nullptr, STATUS_INVALID_PARAMETER},
        {"a free mount point name", 0, u"\\??\\L:\\", STATUS_NO_SUCH_DEVICE},
        {"ann's J: by mount point name", 0, u"\\??\\J:\\", STATUS_NO_SUCH_DEVICE},
        {"the administrator's global K:", u'K', nullptr, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NT_STATUS(c.status, c.mountPoint ? UnmountByName(Bob(), c.mountPoint) : Unmount(Bob(), c.letter));
    }
    EXPECT_EQ(host::kmdf::Live().devices, 3u) << "a disk went";
    EXPECT_NT_SUCCESS(Unmount(Ann(), u'J'));
    EXPECT_NT_SUCCESS(Unmount(Administrator(), u'K'));
}

// An ordinary user's letter is a link in that user's own DOS devices, where
// the namespace (as the platform's) lets it stand in front of a global name
// of the same letter in that user's view: the host's C:, or a letter an
// administrator made. The driver refuses such a mount itself, before it
// makes anything: no device, no number, no link, the image not opened. The
// user is this process's own uid, so the test runs without root.
using GlobalDriveLetters = DriverTest;

TEST_F(GlobalDriveLetters, AnOrdinaryUsersMountOnALetterTheGlobalDosDevicesHoldIsRefusedBeforeAnythingIsMade)
{
    Image image = MakeImage(65536);
    Process own(OrdinaryUser(geteuid(), getegid()));
    Handle control = 0;
    ASSERT_NT_SUCCESS(own.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    std::u16string adminLetter = u"\\GLOBAL??\\Q:";
    std::u16string adminTarget = u"\\Device\\HostVolumeC";
    UNICODE_STRING adminLink = Counted(adminLetter);
    UNICODE_STRING adminDevice = Counted(adminTarget);
    ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&adminLink, &adminDevice));
    auto mount = [&](char16_t letter) {
        MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(letter, image.ntPath);
        return Control(own, control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
    };
    const std::u16string ownNames = host::ob::UserDosDevicesPath(geteuid());
    struct Case {
        const char* what;
        char16_t letter;
    } cases[] = {
        {"the host's C:", u'C'},
        {"c: in lower case", u'c'},
        {"a letter an administrator made", u'Q'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t filesBefore = host::fs::OpenFileCount();
        EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, mount(c.letter));
        EXPECT_EQ(filesBefore, host::fs::OpenFileCount()) << "the image was opened";
        EXPECT_FALSE(host::ob::Exists(ownNames + u"\\C:"));
        EXPECT_FALSE(host::ob::Exists(ownNames + u"\\Q:"));
    }
    // The user's C: is still the system's.
    std::u16string target;
    {
        host::security::ActAs asOwn(own.identity());
        ASSERT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\??\\C:", &target));
    }
    EXPECT_EQ(u"\\Device\\HostVolumeC", target);

    // A letter nobody holds is the user's own, and its disk has the first
    // number: the refused mounts took none.
    ASSERT_NT_SUCCESS(mount(u'R'));
    ASSERT_NT_SUCCESS(host::ob::QuerySymbolicLink(ownNames + u"\\R:", &target));
    EXPECT_EQ(u"\\Device\\MarovelDiskVolume0", target);
    MAROVEL_DRIVE_UNMOUNT_REQUEST unmount = DriveUnmountRequest(u'R');
    EXPECT_NT_SUCCESS(Control(own, control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &unmount, sizeof(unmount)).status);
    EXPECT_NT_SUCCESS(IoDeleteSymbolicLink(&adminLink));
}

}  // namespace
}  // namespace marovel::test
