// Unmounting: the dismount's retries, what a successful unmount removes,
// and what a factory failure after the bind leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/ke/clock.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/security/client_token.h"
#include "host/system/leftovers.h"
#include "se.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using Teardown = DiskTest;

// The image is mounted with a key so that there is a cipher to lose: the count of one live key
// taken before the unmount is what gives the zeros after it their meaning.
TEST_F(Teardown, ASuccessfulUnmountClosesTheImageAndRemovesNamesAndCipher)
{
    Key key = TestKey();
    Image image = MakeImage(65536);
    MountOnE(image, &key);
    EXPECT_EQ(host::cng::LiveKeyCount(), 1u);
    UnmountE();
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    std::u16string target;
    EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target)));
    EXPECT_EQ(host::cng::LiveKeyCount(), 0u);
    EXPECT_EQ(host::cng::LiveProviderCount(), 0u);
    // Zero open files is a count over the whole host, so it covers the image's own handle as well
    // as any handle opened on the volume.
    EXPECT_EQ(host::fs::OpenFileCount(), 0u);
    // Closed for good: it mounts again, read-write.
    MountOnE(image, &key);
}

// The mount helper leaves a handle open on the volume, and calling the plain unmount request keeps
// it open, so no attempt to lock the volume can succeed and the retry loop runs to its end.
TEST_F(Teardown, AVolumeThatNeverLocksFailsAfterTwoHundredAttemptsOneSleepEach)
{
    Image image = MakeImage(65536);
    MountOnE(image);
    // Counts are taken here and compared as differences, so calls made while mounting do not enter
    // the totals.
    unsigned attemptsBefore = host::fault::CallCount("IoBuildDeviceIoControlRequest");
    unsigned sleepsBefore = host::fault::CallCount("KeSetTimerEx");
    // The clock counts in units of 100 ns, so one 100 ms wait is 100 * 10000 = 1,000,000 units and
    // 200 waits are 200,000,000 units, or 20 seconds of platform time.
    const long long startedAt = host::clock::Now100ns();
    NTSTATUS status = UnmountDrive(u'E');  // our own handle holds the volume open
    EXPECT_FALSE(NT_SUCCESS(status));
    // Platform time, which the fixture speeds up: a lower bound, whatever the load.
    EXPECT_GE(host::clock::Now100ns() - startedAt, 200LL * 100 * 10000) << "each retry waits 100 ms";
    // One request is built per attempt. A lock that succeeded would be followed by a dismount
    // request, so exactly 200 also shows that no attempt got that far.
    EXPECT_EQ(host::fault::CallCount("IoBuildDeviceIoControlRequest") - attemptsBefore, 200u);
    // As many sleeps as attempts means that the last failed attempt is followed by a wait too.
    EXPECT_EQ(host::fault::CallCount("KeSetTimerEx") - sleepsBefore, 200u);
    // A failed unmount has to leave the drive usable, so its letter must still resolve.
    std::u16string target;
    EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target)) << "the link went";
}

// Mounted without the helper, so no handle of the test's keeps the volume from locking; the two
// injected failures are the only reason for a retry.
TEST_F(Teardown, ALockThatSucceedsOnTheThirdAttemptIsFollowedAtOnceByTheDismount)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    host::fault::FailOnCall("IoBuildDeviceIoControlRequest", 1, STATUS_UNSUCCESSFUL);
    host::fault::FailOnCall("IoBuildDeviceIoControlRequest", 2, STATUS_UNSUCCESSFUL);
    unsigned sleepsBefore = host::fault::CallCount("KeSetTimerEx");
    EXPECT_NT_SUCCESS(UnmountDrive(u'E'));
    // Two failed attempts give two sleeps. A third would mean that the driver waited between the
    // successful lock and the dismount.
    EXPECT_EQ(host::fault::CallCount("KeSetTimerEx") - sleepsBefore, 2u);
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
}

// STATUS_VOLUME_DISMOUNTED is an error code, so a plain success check would take it for a failed
// attempt and retry; the driver has to accept it by name.
TEST_F(Teardown, AVolumeThatAnswersAlreadyDismountedCountsAsDismounted)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    // The driver's second call down is the dismount request (the first is
    // the lock).
    host::fault::FailOnCall("IofCallDriver", 2, STATUS_VOLUME_DISMOUNTED);
    unsigned sleepsBefore = host::fault::CallCount("KeSetTimerEx");
    EXPECT_NT_SUCCESS(UnmountDrive(u'E'));
    EXPECT_EQ(host::fault::CallCount("KeSetTimerEx") - sleepsBefore, 0u) << "it was retried";
    std::u16string target;
    // The link and the device are both checked to show that the unmount carried on to its end
    // after that answer.
    EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target))) << "the link stayed";
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
}

// Each pass fails one routine that runs once the image and cipher are already held, so the mount
// has to undo the bind itself.
TEST_F(Teardown, AFactoryFailureAfterTheBindLeavesNoImageHandleOrCipher)
{
    Key key = TestKey();
    Image image = MakeImage(65536);
    for (const char* routine : {"WdfIoQueueCreate", "IoCreateSymbolicLink"}) {
        // Clears the previous pass's injected failure, so that each pass fails only at its own
        // routine.
        host::fault::Reset();
        host::fault::FailOnCall(routine, 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, MountDrive(DriveMountRequest(u'E', image.ntPath, 0, 0, 0, &key)))
            << routine;
        EXPECT_EQ(host::fs::OpenFileCount(), 0u) << routine;
        EXPECT_EQ(host::cng::LiveKeyCount(), 0u) << routine;
        EXPECT_EQ(host::cng::LiveProviderCount(), 0u) << routine;
    }
}

// A letter a listed disk holds is refused before anything is made; one that
// only a link of someone else holds (the host's own drive C:) is found taken
// when the link is made, after the bind, and the image is closed again.
TEST_F(Teardown, ATakenDriveLetterFailsAndLeavesNoImageOpen)
{
    Image a = MakeImage(65536, "a.img");
    // A second image file keeps the refusal about the letter, not about an image already in use.
    Image b = MakeImage(65536, "b.img");
    MountOnE(a);
    struct Case {
        const char* heldBy;
        char16_t letter;
        unsigned imageOpens;
    };
    // Both letters are lower case, so the collision must be found whatever the case. The last
    // field is how many image opens the refused mount makes: 0 when refused up front, 1 when
    // refused at the link.
    const Case cases[] = {{"a mounted disk", u'e', 0}, {"the host's drive", u'c', 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heldBy);
        unsigned opensBefore = host::fault::CallCount("ZwCreateFile");
        EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, MountDrive(DriveMountRequest(c.letter, b.ntPath)));
        EXPECT_EQ(host::fault::CallCount("ZwCreateFile") - opensBefore, c.imageOpens);
        EXPECT_EQ(host::kmdf::Live().devices, 2u) << "the control device and E:'s";
        EXPECT_EQ(host::fs::OpenFileCount(), 1u);  // a's only
    }
}

// The two mounts differ in kind, image and letter and share only the name "backup", so the
// collision can come only from that name.
TEST_F(Teardown, ATakenNameFailsInDeviceCreationWithoutOpeningTheImage)
{
    Image a = MakeImage(65536, "a.img");
    Image b = MakeImage(65536, "b.img");
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(a.ntPath, 0, 0, nullptr, u"backup"), &mountPoint));
    unsigned opensBefore = host::fault::CallCount("ZwCreateFile");
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION,
                     MountDrive(DriveMountRequest(u'G', b.ntPath, 0, 0, 0, nullptr, u"backup")));
    EXPECT_EQ(host::fault::CallCount("ZwCreateFile"), opensBefore);
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
}

// Every platform call of a mount whose failure the driver checks, failed in
// turn, for a mount by the system (a global link) and by an ordinary user
// (a link in the user's own DOS devices): the mount fails, nothing is left,
// and the next mount works.
TEST_F(Teardown, AMountFailingAtAnyCheckedCallLeavesNothing)
{
    Key key = TestKey();
    Image image = MakeImage(65536);
    const std::set<std::string> checked = {"WdfControlDeviceInitAllocate",
                                           "WdfDeviceInitAssignName",
                                           "WdfDeviceCreate",
                                           "WdfWorkItemCreate",
                                           "BCryptOpenAlgorithmProvider",
                                           "BCryptSetProperty",
                                           "BCryptGetProperty",
                                           "ExAllocatePoolWithTag",
                                           "BCryptGenerateSymmetricKey",
                                           "ZwCreateFile",
                                           "ZwQueryInformationFile",
                                           "WdfWaitLockCreate",
                                           "WdfIoQueueCreate",
                                           "IoCreateSymbolicLink",
                                           "SeImpersonateClientEx",
                                           "SeQueryInformationToken",
                                           "RtlConvertSidToUnicodeString",
                                           "SeQueryAuthenticationIdToken"};
    struct Mounter {
        const char* who;
        Process* client;
        Handle control;
        std::u16string link;  // where its E: goes
        size_t minimumSwept;
    };
    // The ordinary user is the running one unless that is root: opening
    // the image as someone else needs the rights to switch to them.
    const uid_t userUid = geteuid() == 0 ? kUserUid : geteuid();
    Process user(OrdinaryUser(userUid, geteuid() == 0 ? kUserGid : getegid()));
    Handle userControl = 0;
    ASSERT_NT_SUCCESS(user.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &userControl));
    const Mounter mounters[] = {
        {"system", system_.get(), systemControl_, u"\\GLOBAL??\\E:", 12},
        {"ordinary user", &user, userControl, host::ob::UserDosDevicesPath(userUid) + u"\\E:", 13},
    };
    for (const Mounter& m : mounters) {
        SCOPED_TRACE(m.who);
        auto mount = [&] {
            MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(u'E', image.ntPath, 0, 0, 0, &key);
            return Control(*m.client, m.control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
        };
        auto unmount = [&] {
            MAROVEL_DRIVE_UNMOUNT_REQUEST request = DriveUnmountRequest(u'E');
            return Control(*m.client, m.control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request)).status;
        };
        host::fault::Reset();
        host::fault::StartRecording();
        ASSERT_NT_SUCCESS(mount());
        std::vector<std::string> calls = host::fault::StopRecording();
        ASSERT_TRUE(host::ob::Exists(m.link));
        ASSERT_NT_SUCCESS(unmount());

        std::map<std::string, unsigned> seen;
        size_t swept = 0;
        for (const std::string& call : calls) {
            unsigned occurrence = ++seen[call];
            if (!checked.count(call))
                continue;
            host::fault::Reset();
            host::fault::FailOnCall(call, occurrence, STATUS_INSUFFICIENT_RESOURCES);
            NTSTATUS status = mount();
            host::fault::Reset();
            EXPECT_FALSE(NT_SUCCESS(status)) << call << " #" << occurrence;
            EXPECT_EQ(host::fs::OpenFileCount(), 0u) << call << " #" << occurrence;
            EXPECT_EQ(host::cng::LiveKeyCount(), 0u) << call << " #" << occurrence;
            EXPECT_EQ(host::cng::LiveProviderCount(), 0u) << call << " #" << occurrence;
            EXPECT_EQ(host::security::LiveClientTokenCount(), 0u) << call << " #" << occurrence;
            EXPECT_FALSE(host::ob::Exists(m.link)) << call << " #" << occurrence;
            EXPECT_EQ(host::kmdf::Live().devices, 1u) << "the control device only; " << call << " #" << occurrence;
            swept++;
        }
        EXPECT_GE(swept, m.minimumSwept);
        ASSERT_NT_SUCCESS(mount());
        EXPECT_NT_SUCCESS(unmount());
    }
}

// The accounting every fixture checks at its teardown names a captured
// client that was never released, as it names a pool block.
TEST(HostLeftovers, NameACapturedClientThatWasNeverReleased)
{
    ASSERT_EQ("", host::system::DescribeLeftovers());
    SECURITY_QUALITY_OF_SERVICE qos = {sizeof(qos), SecurityImpersonation, SECURITY_STATIC_TRACKING, FALSE};
    SECURITY_CLIENT_CONTEXT context = {};
    ASSERT_NT_SUCCESS(SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &context));
    EXPECT_EQ("1 client token(s) captured and not released\n", host::system::DescribeLeftovers());
    SeDeleteClientSecurity(&context);
    EXPECT_EQ("", host::system::DescribeLeftovers());
}

}  // namespace
}  // namespace marovel::test
