// The mounted-disk list, driven directly on contexts made here: lookups,
// order, the newest-first sweep and the integrity fast-fail.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk_ioctl.h"
#include "driver/driver_routines.h"
#include "tests/support/status_assertions.h"

namespace {

// Holds a control extension as the list head and the disks that tests link to it. The list only
// threads through the DiskLink entries inside the disks; disks_ owns the memory, so a disk taken
// off the list stays valid until the test ends.
class DiskList : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&control_, 0, sizeof(control_));
        // An empty list is a head that points to itself, not one with null links, so this has to
        // come after the zeroing.
        InitializeListHead(&control_.DiskLink);
        control_.DiskLinkValid = TRUE;
    }
    // Makes a disk but doesn't link it; a test has to call AppendDisk itself.
    PMAROVEL_DEVICE_EXTENSION Disk(char16_t letter, const std::u16string& mountPoint, bool driveLetterMount = true)
    {
        // Each disk is allocated on its own so that its address stays put when the vector grows.
        // Neighbours in the list point straight into it.
        disks_.push_back(std::make_unique<MAROVEL_DEVICE_EXTENSION>());
        PMAROVEL_DEVICE_EXTENSION disk = disks_.back().get();
        std::memset(disk, 0, sizeof(*disk));
        disk->IsDisk = TRUE;
        disk->DriveLetterMount = driveLetterMount;
        disk->DriveLetter = letter;
        std::memcpy(disk->MountPoint, mountPoint.c_str(), (mountPoint.size() + 1) * sizeof(WCHAR));
        return disk;
    }
    std::u16string Order()
    {
        std::u16string order;
        // The list is circular, so the walk ends on coming back to the head, which is no disk and
        // must not be passed to CONTAINING_RECORD as one.
        for (PLIST_ENTRY e = control_.DiskLink.Flink; e != &control_.DiskLink; e = e->Flink) {
            order.push_back(CONTAINING_RECORD(e, MAROVEL_DEVICE_EXTENSION, DiskLink)->DriveLetter);
        }
        return order;
    }
    MAROVEL_DEVICE_EXTENSION control_;
    std::vector<std::unique_ptr<MAROVEL_DEVICE_EXTENSION>> disks_;
};

TEST_F(DiskList, EmptyListFindsNothingAndGivesNothingBack)
{
    // The bogus non-null value shows that a failed lookup writes null itself and doesn't just
    // leave the caller's pointer as it was.
    PMAROVEL_DEVICE_EXTENSION found = reinterpret_cast<PMAROVEL_DEVICE_EXTENSION>(1);
    MAROVEL_DRIVE_UNMOUNT_REQUEST byLetter = {8, u'E', 0};
    EXPECT_FALSE(FindDiskByDriveLetter(&control_, &byLetter, &found));
    EXPECT_EQ(found, nullptr);
    MAROVEL_VOLUME_UNMOUNT_REQUEST byName;
    std::memset(&byName, 0, sizeof(byName));
    found = reinterpret_cast<PMAROVEL_DEVICE_EXTENSION>(1);
    EXPECT_FALSE(FindDiskByMountPoint(&control_, &byName, &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(TakeLastDisk(&control_), nullptr);
}

TEST_F(DiskList, ALookupTakesTheDiskOffAndAReappendPutsItLast)
{
    PMAROVEL_DEVICE_EXTENSION d = Disk(u'D', u"\\??\\D:\\");
    PMAROVEL_DEVICE_EXTENSION e = Disk(u'E', u"\\??\\E:\\");
    PMAROVEL_DEVICE_EXTENSION f = Disk(u'F', u"\\??\\F:\\");
    AppendDisk(&control_, d);
    AppendDisk(&control_, e);
    AppendDisk(&control_, f);
    EXPECT_TRUE(e->DiskLinkValid);

    // The request has a lower-case e while the disk holds E, so the match must ignore case.
    MAROVEL_DRIVE_UNMOUNT_REQUEST request = {8, u'e', 0};
    PMAROVEL_DEVICE_EXTENSION found = nullptr;
    ASSERT_TRUE(FindDiskByDriveLetter(&control_, &request, &found));
    EXPECT_EQ(found, e);
    EXPECT_FALSE(e->DiskLinkValid);
    // A successful lookup also unlinks the disk and clears its DiskLinkValid. A caller that
    // decides to keep the disk has to put it back with ReappendDisk, which places it behind F and
    // not in its old position.
    EXPECT_EQ(Order(), u"DF");

    ReappendDisk(&control_, e);
    EXPECT_EQ(Order(), u"DFE");
    ASSERT_TRUE(FindDiskByDriveLetter(&control_, &request, &found));
    EXPECT_EQ(found, e);
}

TEST_F(DiskList, FindsMountPointsWithoutRegardToCaseAndOnlyWhole)
{
    PMAROVEL_DEVICE_EXTENSION volume = Disk(u'\0', u"\\??\\MarovelDiskVolume0\\", false);
    PMAROVEL_DEVICE_EXTENSION drive = Disk(u'E', u"\\??\\E:\\");
    // The whole string must match, including the last backslash: MarovelDiskVolume0 without it
    // finds nothing. An empty name must not match as a prefix of everything.
    struct Case {
        std::u16string name;
        PMAROVEL_DEVICE_EXTENSION expected;
    } cases[] = {
        {u"\\??\\marovelDISKvolume0\\", volume},
        {u"\\??\\MarovelDiskVolume0", nullptr},
        {u"\\??\\e:\\", drive},
        {u"", nullptr},
    };
    for (const Case& c : cases) {
        // A lookup that succeeds removes its disk, so both are linked again for each case. The
        // loop at the end drains whatever is left, since appending an entry that is still linked
        // would break the chain.
        AppendDisk(&control_, volume);
        AppendDisk(&control_, drive);
        MAROVEL_VOLUME_UNMOUNT_REQUEST request;
        std::memset(&request, 0, sizeof(request));
        request.Size = sizeof(request);
        // Only the characters are copied; the terminator comes from the zeroing above.
        std::memcpy(request.MountPoint, c.name.c_str(), c.name.size() * sizeof(WCHAR));
        PMAROVEL_DEVICE_EXTENSION found = nullptr;
        EXPECT_EQ(FindDiskByMountPoint(&control_, &request, &found), c.expected != nullptr);
        EXPECT_EQ(found, c.expected);
        while (TakeLastDisk(&control_) != nullptr) {
        }
    }
}

TEST_F(DiskList, TheSweepTakesTheNewestFirst)
{
    AppendDisk(&control_, Disk(u'D', u"\\??\\D:\\"));
    AppendDisk(&control_, Disk(u'E', u"\\??\\E:\\"));
    AppendDisk(&control_, Disk(u'F', u"\\??\\F:\\"));
    std::u16string taken;
    // TakeLastDisk unlinks from the tail and returns null once the list is empty, which ends the
    // loop. Disks appended as D, E, F thus come off as F, E, D.
    while (PMAROVEL_DEVICE_EXTENSION disk = TakeLastDisk(&control_)) {
        taken.push_back(disk->DriveLetter);
    }
    EXPECT_EQ(taken, u"FED");
}

// Each death check runs its statement in a child process, so the list in this process keeps the
// damage until the test repairs it. One link is broken at a time, which ties each stop to a single
// bad neighbour.
TEST_F(DiskList, ACorruptedLinkStopsTheSystemBeforeAnythingChanges)
{
    PMAROVEL_DEVICE_EXTENSION d = Disk(u'D', u"\\??\\D:\\");
    PMAROVEL_DEVICE_EXTENSION e = Disk(u'E', u"\\??\\E:\\");
    AppendDisk(&control_, d);
    AppendDisk(&control_, e);
    LIST_ENTRY stray;
    MAROVEL_DRIVE_UNMOUNT_REQUEST request = {8, u'D', 0};
    PMAROVEL_DEVICE_EXTENSION found = nullptr;

    // Unlinking D: its forward neighbour no longer points back at it.
    e->DiskLink.Blink = &stray;
    EXPECT_DEATH(FindDiskByDriveLetter(&control_, &request, &found), "FAST FAIL code 3");
    // The link is repaired before the next one is broken, so the checks below can fail only
    // because of the forward link.
    e->DiskLink.Blink = &d->DiskLink;

    // Linking at the end: the last entry's forward link misses the head.
    e->DiskLink.Flink = &stray;
    EXPECT_DEATH(AppendDisk(&control_, Disk(u'F', u"\\??\\F:\\")), "FAST FAIL code 3");
    // Taking the last disk unlinks E, whose forward link should lead to the head but leads to the
    // stray entry.
    EXPECT_DEATH(TakeLastDisk(&control_), "FAST FAIL code 3");
    e->DiskLink.Flink = &control_.DiskLink;
    EXPECT_EQ(Order(), u"DE") << "the list changed";
}

// HandleDiskRequest must look for the missing image before it looks at the code. Even
// IOCTL_DISK_GET_PARTITION_INFO, which a mounted disk rejects as an invalid request, and an
// arbitrary number get STATUS_DELETE_PENDING here.
TEST(DiskQueriesAfterUnbinding, AnswerDeletePendingToEveryCode)
{
    MAROVEL_DEVICE_EXTENSION disk;
    std::memset(&disk, 0, sizeof(disk));
    disk.IsDisk = TRUE;
    disk.DiskLength = 1 << 20;  // but no image: teardown closed it
    for (ULONG code : std::initializer_list<ULONG>{
             IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_CDROM_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_LENGTH_INFO,
             IOCTL_STORAGE_GET_MEDIA_TYPES_EX, IOCTL_DISK_IS_WRITABLE, IOCTL_DISK_VERIFY, IOCTL_DISK_SET_PARTITION_INFO,
             IOCTL_DISK_CHECK_VERIFY, IOCTL_STORAGE_MEDIA_REMOVAL, IOCTL_DISK_GET_PARTITION_INFO, 0x12345678u}) {
        // At 64 bytes, the buffer is larger than any size that these queries ask for on a mounted
        // disk, so a length error can't hide the expected status.
        uint8_t buffer[64] = {};
        ULONG_PTR information = 0;
        EXPECT_NT_STATUS(STATUS_DELETE_PENDING,
                         HandleDiskRequest(&disk, code, buffer, sizeof(buffer), buffer, sizeof(buffer), &information))
            << std::hex << code;
        EXPECT_EQ(information, 0u);
    }
}

}  // namespace
