// The dismount before an unmount: the interval between its lock attempts, on
// a host clock the test steps by hand, and the failures after which the disk
// stays mounted and working.
#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <thread>

#include "host/fs/fs_accounting.h"
#include "host/ke/clock.h"
#include "host/ob/namespace_query.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

constexpr long long kRetryInterval = 100 * 10000;  // 100 ms in 100-ns units

using Dismount = DiskTest;

// Blocks until `condition` holds; fails the test after a minute.
template <typename Condition>
void AwaitOrFail(Condition condition, const char* what)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never happened: " << what;
        std::this_thread::yield();
    }
}

TEST_F(Dismount, WaitsOneHundredMillisecondsOfPlatformTimeBetweenLockAttempts)
{
    Image image = MakeImage(65536);
    MountOnE(image);  // our handle keeps the volume from being locked
    host::clock::Freeze();
    unsigned attemptsBefore = host::fault::CallCount("IoBuildDeviceIoControlRequest");
    auto attempts = [&] { return host::fault::CallCount("IoBuildDeviceIoControlRequest") - attemptsBefore; };
    std::future<NTSTATUS> unmount = std::async(std::launch::async, [this] { return UnmountDrive(u'E'); });

    for (unsigned attempt = 1; attempt <= 3; attempt++) {
        AwaitOrFail([&] { return attempts() == attempt && !host::ke::SetTimerDueTimes().empty(); },
                    "a refused lock attempt and its sleep");
        std::vector<long long> due = host::ke::SetTimerDueTimes();
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0] - host::clock::Now100ns(), kRetryInterval) << "after attempt " << attempt;
        // A moment short of the interval the sleep goes on; at the interval
        // the next attempt is made.
        host::clock::Advance(kRetryInterval - 1);
        EXPECT_EQ(host::ke::SetTimerDueTimes(), due);
        EXPECT_EQ(attempts(), attempt);
        if (attempt == 3) {
            // Our handle closed, the next attempt locks the volume.
            ASSERT_NT_SUCCESS(system_->Close(disk_));
            disk_ = 0;
            mounted_ = false;
        }
        host::clock::Advance(1);
    }
    host::clock::SetSpeedup(ClockSpeedup());
    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_EQ(attempts(), 5u) << "three refused locks, then the lock and the dismount";
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
}

// The steps of the dismount that can fail before the disk is gone: opening
// its own volume, referencing the handle's file object, deleting its link
// (after the file system on it has been dismounted). Each fails the unmount
// with its status and leaves the disk mounted, named and working.
TEST_F(Dismount, AFailedVolumeOpenReferenceOrLinkDeletionLeavesTheDiskMounted)
{
    Image image = MakeImage(65536);
    WriteHostFile(image, 0, Pattern(65536));
    struct Case {
        const char* what;
        const char* routine;
        NTSTATUS status;
    } cases[] = {
        {"the volume open", "ZwCreateFile", STATUS_INSUFFICIENT_RESOURCES},
        {"the file object's reference", "ObReferenceObjectByHandle", STATUS_OBJECT_TYPE_MISMATCH},
        {"the link deletion", "IoDeleteSymbolicLink", STATUS_ACCESS_DENIED},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        // Numbers are never given out again: the i-th mount is volume i.
        std::u16string device = u"\\Device\\MarovelDiskVolume" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath))) << c.what;
        host::fault::Reset();
        host::fault::FailOnCall(c.routine, 1, c.status);
        EXPECT_NT_STATUS(c.status, UnmountDrive(u'E')) << c.what;
        host::fault::Reset();

        EXPECT_TRUE(host::ob::Exists(device)) << c.what;
        std::u16string target;
        EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target)) << c.what;
        EXPECT_EQ(host::fs::OpenFileCount(), 1u) << c.what << ": the image was closed";
        ASSERT_NT_SUCCESS(OpenDisk(u"\\\\.\\E:", GENERIC_READ, &disk_)) << c.what;
        std::vector<uint8_t> data;
        Reply reply = ReadDisk(4096, &data, 4096);
        EXPECT_NT_SUCCESS(reply.status) << c.what;
        EXPECT_EQ(data, Pattern(4096, 4096)) << c.what;
        ASSERT_NT_SUCCESS(system_->Close(disk_));
        disk_ = 0;

        // It is still on the list: the next unmount finds it and succeeds.
        EXPECT_NT_SUCCESS(UnmountDrive(u'E')) << c.what;
        EXPECT_FALSE(host::ob::Exists(device)) << c.what;
        EXPECT_EQ(host::fs::OpenFileCount(), 0u) << c.what;
    }
}

}  // namespace
}  // namespace marovel::test
