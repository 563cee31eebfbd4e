// Control requests end to end: every client sends the real wire records
// through \\.\Marovel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "driver/driver_routines.h"
#include "host/fs/fs_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/utf16.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using ControlRequests = DriverTest;

// The input and output a client sends, as raw bytes.
struct Wire {
    // Bytes exactly as the client hands them over. The test loop copies them before sending,
    // because the reply may be written over the same memory.
    std::vector<uint8_t> input;
    // Set when the request goes out with a null input pointer and length 0, whatever the input
    // vector holds.
    bool noInput = false;
    // In bytes. Zero also means that a null output pointer is sent.
    ULONG outputLength = 0;
};

// Turns a request record into the bytes to send, cut or padded to the given length. The record's
// own Size field is left alone, so a row can make the claimed size and the sent length disagree,
// such as Size 648 in 600 bytes.
template <typename T>
Wire WireOf(const T& record, size_t length = sizeof(T), ULONG outputLength = 0)
{
    Wire wire;
    // The whole record is copied first, so the next step works on its real bytes however short the
    // wire will be.
    wire.input.assign(reinterpret_cast<const uint8_t*>(&record), reinterpret_cast<const uint8_t*>(&record) + sizeof(T));
    // A length below the record's size drops its last bytes, and a greater one adds zero bytes.
    // With 583 the wire keeps the first 583 bytes and nothing marks the cut.
    wire.input.resize(length, 0);
    wire.outputLength = outputLength;
    return wire;
}

// Every mount carries a key, so every refusal also runs under the pool's
// secret scan: no row may leave the key or the seed in freed memory.
TEST_F(ControlRequests, FailEveryWayTheirTableSays)
{
    // One image and one key serve the whole table, so a row that kept the image open would show in
    // its own check at the end of the loop body.
    Image image = MakeImage(65536);
    Key key = TestKey(3);
    // Builds a fresh, well-formed mount of E: and lets the row spoil it before it is copied out. A
    // row thus differs from a good request only in what its mutator changes, and no change carries
    // over to the next row.
    auto drive = [&](auto mutate) {
        MAROVEL_DRIVE_MOUNT_REQUEST r = DriveMountRequest(u'E', image.ntPath, 0, 0, 0, &key);
        mutate(r);
        return r;
    };
    // The same for volume mounts, which carry no drive letter.
    auto volume = [&](auto mutate) {
        MAROVEL_VOLUME_MOUNT_REQUEST r = VolumeMountRequest(image.ntPath, 0, 0, &key);
        mutate(r);
        return r;
    };
    // The mutator that changes nothing, for rows whose fault lies in the lengths, the output or an
    // armed failure rather than in the record.
    auto same = [](auto&) {};
    // One refusal: the request to send and the status it must give. The wires are built with the
    // table, before any arrange function runs, so an armed failure meets only the request itself.
    struct Row {
        const char* what;
        ULONG code;
        Wire wire;
        NTSTATUS status;
        std::function<void()> arrange;
    };
    Wire none;
    none.noInput = true;
    // One byte of output, present but too short for the version.
    Wire versionShort = none;
    versionShort.outputLength = 1;
    // A complete record with no output buffer, so the missing output is the only thing left to
    // refuse.
    Wire volumeNoOutput = WireOf(volume(same), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST), 0);
    // The mirror case: 512 bytes of output, enough for a mount point name, but no input.
    Wire volumeNoInput = none;
    volumeNoInput.outputLength = 512;

    // The length rows come in pairs around one limit: input 583 with a good Size, then Size 583 in
    // 584 bytes. Both have to be checked, since either can be right while the other is short. The
    // third kind claims more than was sent, as with Size 648 in 600 bytes, which would have the
    // driver read past the input.
    std::vector<Row> rows = {
        {"unknown code",
         CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS),
         none,
         STATUS_NOT_SUPPORTED,
         {}},
        {"version without output", IOCTL_MAROVEL_GET_VERSION, none, STATUS_INVALID_PARAMETER, {}},
        {"version with 1 byte", IOCTL_MAROVEL_GET_VERSION, versionShort, STATUS_INVALID_PARAMETER, {}},
        {"drive mount without input", IOCTL_MAROVEL_MOUNT_DRIVE, none, STATUS_INVALID_PARAMETER, {}},
        {"drive mount, input 583", IOCTL_MAROVEL_MOUNT_DRIVE, WireOf(drive(same), 583), STATUS_INVALID_PARAMETER, {}},
        {"drive mount, Size 583",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.Size = 583; }), 584),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive mount, Size 648 input 600",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.Size = 648; }), 600),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume mount without input", IOCTL_MAROVEL_MOUNT_VOLUME, volumeNoInput, STATUS_INVALID_PARAMETER, {}},
        {"volume mount without output", IOCTL_MAROVEL_MOUNT_VOLUME, volumeNoOutput, STATUS_INVALID_PARAMETER, {}},
        {"volume mount, input 575",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume(same), 575, 512),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume mount, Size 575",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume([](auto& r) { r.Size = 575; }), 576, 512),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume mount, Size 640 input 600",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume([](auto& r) { r.Size = 640; }), 600, 512),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive mount, offset 512",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DataOffset = 512; })),
         STATUS_INVALID_OFFSET_ALIGNMENT,
         {}},
        {"drive mount, offset 4097 and a bad letter",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) {
             // Two faults in one request pin the order of the checks: the expected status is the
             // one for the offset, so the offset must be judged before the letter.
             r.DataOffset = 4097;
             r.DriveLetter = u'1';
         })),
         STATUS_INVALID_OFFSET_ALIGNMENT,
         {}},
        {"volume mount, offset 512",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume([](auto& r) { r.DataOffset = 512; }), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST), 512),
         STATUS_INVALID_OFFSET_ALIGNMENT,
         {}},
        {"drive mount without an init", IOCTL_MAROVEL_MOUNT_DRIVE, WireOf(drive(same)), STATUS_INSUFFICIENT_RESOURCES,
         [] { host::fault::FailOnCall("WdfControlDeviceInitAllocate", 1, STATUS_UNSUCCESSFUL); }},
        {"volume mount without an init", IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume(same), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST), 512), STATUS_INSUFFICIENT_RESOURCES,
         [] { host::fault::FailOnCall("WdfControlDeviceInitAllocate", 1, STATUS_UNSUCCESSFUL); }},
        {"drive letter 0x40",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DriveLetter = 0x40; })),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive letter [",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DriveLetter = u'['; })),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive letter 0x60",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DriveLetter = 0x60; })),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive letter {",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DriveLetter = u'{'; })),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive letter 1",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(drive([](auto& r) { r.DriveLetter = u'1'; })),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive mount of a missing image",
         IOCTL_MAROVEL_MOUNT_DRIVE,
         WireOf(DriveMountRequest(u'E', NtPathOf(folder_ / "none.img"), 0, 0, 0, &key)),
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"volume mount of a missing image",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(VolumeMountRequest(NtPathOf(folder_ / "none.img"), 0, 0, &key), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST),
                512),
         STATUS_OBJECT_NAME_NOT_FOUND,
         {}},
        {"volume mount, 1-byte output",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume(same), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST), 1),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume mount, 20-byte output",
         IOCTL_MAROVEL_MOUNT_VOLUME,
         WireOf(volume(same), sizeof(MAROVEL_VOLUME_MOUNT_REQUEST), 20),
         STATUS_BUFFER_OVERFLOW,
         {}},
        {"drive unmount without input", IOCTL_MAROVEL_UNMOUNT_DRIVE, none, STATUS_INVALID_PARAMETER, {}},
        {"drive unmount, input 7",
         IOCTL_MAROVEL_UNMOUNT_DRIVE,
         WireOf(DriveUnmountRequest(u'E'), 7),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive unmount, Size 7",
         IOCTL_MAROVEL_UNMOUNT_DRIVE,
         WireOf([] {
             // Only the claimed Size is lowered here. The record still goes out at full length,
             // unlike the row before, which sends 7 bytes.
             auto r = DriveUnmountRequest(u'E');
             r.Size = 7;
             return r;
         }()),
         STATUS_INVALID_PARAMETER,
         {}},
        {"drive unmount of a free letter",
         IOCTL_MAROVEL_UNMOUNT_DRIVE,
         WireOf(DriveUnmountRequest(u'Q')),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume unmount without input", IOCTL_MAROVEL_UNMOUNT_VOLUME, none, STATUS_INVALID_PARAMETER, {}},
        {"volume unmount, input 515",
         IOCTL_MAROVEL_UNMOUNT_VOLUME,
         WireOf(VolumeUnmountRequest(u"\\??\\E:\\"), 515),
         STATUS_INVALID_PARAMETER,
         {}},
        {"volume unmount of an unknown name",
         IOCTL_MAROVEL_UNMOUNT_VOLUME,
         WireOf(VolumeUnmountRequest(u"\\??\\MarovelDiskVolume77\\")),
         STATUS_NO_SUCH_DEVICE,
         {}},
    };

    // The rows share one driver, so each must leave it as it found it. The checks after the reply
    // run per row and name the row that left something behind.
    for (Row& row : rows) {
        // Clears a failure armed by an earlier row, which could otherwise hit this row's request
        // and give the wrong status.
        host::fault::Reset();
        if (row.arrange)
            row.arrange();
        // Input and output share one buffer, as they do for a client that passes the same memory
        // twice. The driver may therefore overwrite the request with its reply.
        std::vector<uint8_t> buffer = row.wire.input;
        // The buffer must hold the larger of the two. A 576-byte input with 512 bytes of output
        // needs 576, and no input with 1 byte of output needs 1. The explicit size_t is there
        // because the two lengths have different types.
        buffer.resize(std::max<size_t>(buffer.size(), row.wire.outputLength), 0);
        // The length comes from the wire and not from the buffer, which may have been enlarged for
        // the output.
        ULONG inputLength = row.wire.noInput ? 0 : static_cast<ULONG>(row.wire.input.size());
        // Absent parts are sent as null pointers and not as empty buffers.
        Reply reply = Control(row.code, row.wire.noInput ? nullptr : buffer.data(), inputLength,
                              row.wire.outputLength ? buffer.data() : nullptr, row.wire.outputLength);
        EXPECT_NT_STATUS(row.status, reply.status) << row.what;
        // Holds for the buffer overflow row too: although that status is a warning, the client is
        // told that no bytes were returned.
        EXPECT_EQ(reply.information, 0u) << row.what;
        // A failed mount leaves nothing: no disk device, no open image.
        EXPECT_TRUE(host::ob::ListDirectory(u"\\Device").size() > 0);
        // The check above makes sure the list is not empty, since otherwise this loop would pass
        // without looking at anything.
        for (const std::u16string& name : host::ob::ListDirectory(u"\\Device")) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The prefix covers both numbered names, such as MarovelDiskVolume0, and given
            // names, such as MarovelDisk_data.
            EXPECT_NE(name.rfind(u"MarovelDisk", 0), 0u) << row.what << ": a disk device was left";
        }
        // The image counts as open until the driver closes its handle, so zero shows that a mount
        // which got as far as opening it also closed it.
        EXPECT_EQ(host::fs::OpenFileCount(), 0u) << row.what;
    }
}

// A mount refused at intake, before any handler, when its sender's identity
// cannot be captured: under the secret scan, its key must not stay behind.
TEST_F(ControlRequests, AMountRefusedAtIntakeLeavesNoKeyBehind)
{
    Image image = MakeImage(65536);
    Key key = TestKey(4);
    // The failure is set for the first call only, so it has to be armed again before the second
    // mount.
    host::fault::FailOnCall("SeCreateClientSecurity", 1, STATUS_NO_MEMORY);
    EXPECT_NT_STATUS(STATUS_NO_MEMORY, MountDrive(DriveMountRequest(u'E', image.ntPath, 0, 0, 0, &key)));
    host::fault::FailOnCall("SeCreateClientSecurity", 1, STATUS_NO_MEMORY);
    EXPECT_NT_STATUS(STATUS_NO_MEMORY, MountVolume(VolumeMountRequest(image.ntPath, 0, 0, &key)));
    host::fault::Reset();
    // Neither request may have got as far as opening the image.
    EXPECT_EQ(host::fs::OpenFileCount(), 0u);
}

TEST_F(ControlRequests, AFailingUnmountReturnsItsStatusAndPutsTheDiskBack)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    // This handle is what makes the unmount fail, so it must stay open until the read below is
    // done.
    Handle busy = 0;
    ASSERT_NT_SUCCESS(OpenDisk(u"\\\\.\\E:", GENERIC_READ, &busy));
    // The open volume refuses to be locked; after the retries the unmount
    // fails and the disk stays mounted and working.
    NTSTATUS status = UnmountDrive(u'e');
    // Only failure is required here, not a particular status.
    EXPECT_FALSE(NT_SUCCESS(status));
    std::vector<uint8_t> data(4096);
    ULONG_PTR information = 0;
    // Reading through the handle opened before the failed unmount shows that the disk still serves
    // requests, not merely that its name still exists.
    EXPECT_NT_SUCCESS(system_->Read(busy, 0, data.data(), 4096, &information));
    // Must come before the last unmount, which would otherwise be refused the lock for the same
    // reason as the first.
    ASSERT_NT_SUCCESS(system_->Close(busy));
    // The disk was mounted by letter and is unmounted by mount point name, so this succeeds only
    // if the driver can find it again among its mounted disks.
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\E:\\")) << "the disk was not back on the list";
}

TEST_F(ControlRequests, NumbersUnnamedMountsInTurnAndNeverGivesANumberOutAgain)
{
    Image a = MakeImage(65536, "a.img");
    Image b = MakeImage(65536, "b.img");
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'F', a.ntPath)));
    // Drive and volume mounts draw on one counter: F: takes 0 here, so the volume mounted next
    // gets 1.
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(b.ntPath), &mountPoint));
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume1\\");
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(b.ntPath), &mountPoint));
    // Number 1 is free again by now, yet the same image gets 2. The counter only moves forward and
    // does not look for gaps.
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume2\\");
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
    EXPECT_NT_SUCCESS(UnmountDrive(u'F'));
}

TEST_F(ControlRequests, AFailedVolumeMountUsesUpItsNumber)
{
    Image image = MakeImage(65536);
    // The number is taken before the image is opened, so this failure spends 0 and the next mount
    // gets 1. A refused disk name is different: it is turned away before any number is taken.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, MountVolume(VolumeMountRequest(NtPathOf(folder_ / "none.img"))));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &mountPoint));
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume1\\");
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
}

TEST_F(ControlRequests, ANamedDriveMountNamesItsDeviceAndItsUnmountRemovesDeviceAndLetter)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'G', image.ntPath, 0, 0, 0, nullptr, u"data")));
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDisk_data"));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0")) << "a named mount took a number";
    std::u16string target;
    // The letter must lead to the named device. Checking the link's target catches a link made for
    // some other device, which a check that the link exists would miss.
    ASSERT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\G:", &target));
    EXPECT_EQ(target, u"\\Device\\MarovelDisk_data");
    Handle disk = 0;
    ASSERT_NT_SUCCESS(OpenDisk(u"\\\\.\\G:", GENERIC_READ, &disk));
    ASSERT_NT_SUCCESS(system_->Close(disk));

    EXPECT_NT_SUCCESS(UnmountDrive(u'G'));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDisk_data"));
    EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\G:", &target)));
    // The unmount must also close the image, not just remove the names.
    EXPECT_EQ(host::fs::OpenFileCount(), 0u);
    // The name is free again.
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'G', image.ntPath, 0, 0, 0, nullptr, u"data")));
    EXPECT_NT_SUCCESS(UnmountDrive(u'G'));
}

// Everything the object namespace holds, every directory walked: each link
// with its target, every other object by its full name.
std::set<std::u16string> NamespaceObjects(const std::u16string& directory = u"")
{
    std::set<std::u16string> objects;
    // The root is passed as an empty string and listed as a single backslash. Joining paths from
    // the empty string gives \Device and not \\Device.
    for (const std::u16string& name : host::ob::ListDirectory(directory.empty() ? u"\\" : directory)) {
        std::u16string path = directory + u"\\" + name;
        std::u16string target;
        // Links are asked for first, because a link listed as a directory could lead the walk into
        // its target and count the same objects twice or go round in circles.
        if (NT_SUCCESS(host::ob::QuerySymbolicLink(path, &target))) {
            // With the target in the entry, a link that is kept but redirected shows up as a
            // difference as well.
            objects.insert(path + u" -> " + target);  // links are not followed
            continue;
        }
        objects.insert(path);
        // Every object that is not a link is tried as a directory. This relies on the listing of a
        // plain object being empty, which ends the recursion.
        objects.merge(NamespaceObjects(path));
    }
    return objects;
}

// What one of the two has and the other has not, for a failure's message.
std::string OnlyIn(const std::set<std::u16string>& some, const std::set<std::u16string>& others)
{
    // Each name is added with a space before it, so {a, b} against {b} gives " a". An empty result
    // means that nothing is missing from the other set, and the tests compare with that.
    std::string names;
    for (const std::u16string& name : some) {
        if (others.count(name) == 0) {
            names += " " + host::ToUtf8(name);
        }
    }
    return names;
}

// An unmount takes out of the namespace everything its mount put there, the
// device and its link in whichever directory, of every kind of mount.
TEST_F(ControlRequests, AnUnmountLeavesTheNamespaceAsItWasBeforeTheMount)
{
    Image image = MakeImage(65536);
    // Each case reports the mount point of its disk, so that one unmount by name serves both kinds
    // of mount.
    struct Case {
        const char* what;
        std::function<NTSTATUS(std::u16string*)> mount;  // gives the mount point
    } cases[] = {
        {"a drive letter",
         [&](std::u16string* point) {
             *point = u"\\??\\E:\\";
             // A drive mount returns no name, so the case fills in the mount point itself from the
             // letter.
             return MountDrive(DriveMountRequest(u'E', image.ntPath));
         }},
        {"a named drive letter",
         [&](std::u16string* point) {
             *point = u"\\??\\G:\\";
             return MountDrive(DriveMountRequest(u'G', image.ntPath, 0, 0, 0, nullptr, u"data"));
         }},
        {"a volume", [&](std::u16string* point) { return MountVolume(VolumeMountRequest(image.ntPath), point); }},
        {"a named volume",
         [&](std::u16string* point) {
             return MountVolume(VolumeMountRequest(image.ntPath, 0, 0, nullptr, u"vault"), point);
         }},
    };
    // The raw file system makes its device the first time a disk's volume
    // is opened (the unmount opens it) and keeps it: one mount and unmount
    // first.
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'F', image.ntPath)));
    ASSERT_NT_SUCCESS(UnmountDrive(u'F'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so that a case is measured only against the state just before
        // its own mount.
        std::set<std::u16string> before = NamespaceObjects();
        std::u16string mountPoint;
        ASSERT_NT_SUCCESS(c.mount(&mountPoint));
        std::set<std::u16string> mounted = NamespaceObjects();
        // Guards the two checks below: if the walk missed the mount's objects, before and after
        // would be equal even when the unmount left them there.
        EXPECT_NE(OnlyIn(mounted, before), "") << "the walk sees nothing the mount made";
        ASSERT_NT_SUCCESS(UnmountVolume(mountPoint));
        std::set<std::u16string> after = NamespaceObjects();
        EXPECT_EQ(OnlyIn(after, before), "") << "left by the unmount";
        // The other direction: an unmount that also removed a name it did not make would pass the
        // check above.
        EXPECT_EQ(OnlyIn(before, after), "") << "taken by the unmount";
    }
}

// An unload with disks still mounted deletes their links: a disk's link is
// the driver's own (not the framework's, not a child of the device), so
// nothing else would, and \GLOBAL??\E: would lead to a deleted device. The
// whole namespace, walked, holds no name the mounts or the driver made.
TEST_F(ControlRequests, AnUnloadWithDisksMountedLeavesNoLinkOfTheirsInTheNamespace)
{
    Image a = MakeImage(65536, "a.img");
    Image b = MakeImage(65536, "b.img");
    Image c = MakeImage(65536, "c.img");
    // An ordinary user with this process's own uid, so that the test runs
    // without root: F: is a link in that user's own DOS devices.
    auto owner = std::make_unique<Process>(OrdinaryUser(geteuid(), getegid()));
    Handle ownerControl = 0;
    ASSERT_NT_SUCCESS(owner->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &ownerControl));
    // Taken once the owner's process exists and has opened the control device, so that anything
    // those steps add is not counted as made by the mounts.
    const std::set<std::u16string> before = NamespaceObjects();
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', a.ntPath)));
    MAROVEL_DRIVE_MOUNT_REQUEST own = DriveMountRequest(u'F', b.ntPath);
    // Sent through the owner's own handle and not the system's, since the link goes to the DOS
    // devices of the user who asks.
    ASSERT_NT_SUCCESS(Control(*owner, ownerControl, IOCTL_MAROVEL_MOUNT_DRIVE, &own, sizeof(own)).status);
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(c.ntPath, 0, 0, nullptr, u"vault"), &mountPoint));
    const std::set<std::u16string> mounted = NamespaceObjects();
    const std::string made = OnlyIn(mounted, before);
    // One mark for each mount: the global letter, the user's own letter and the named volume.
    // Finding all three shows that the walk reaches the places where links could be left.
    for (const char* link : {"\\GLOBAL??\\E: ->", "\\DosDevices\\", "\\GLOBAL??\\MarovelDisk_vault ->"}) {
        EXPECT_NE(std::string::npos, made.find(link)) << "the walk sees " << link << " among" << made;
    }

    // All client processes go before the unload, while the three disks are still mounted. Nothing
    // has unmounted them, so removing their links is left to the unload.
    owner.reset();
    user_.reset();
    system_.reset();
    machine_->UnloadDriver();
    for (const std::u16string& name : NamespaceObjects()) {
        // A logon session's DOS-device folder stays; no link into the
        // driver's devices, and none of them, does.
        EXPECT_EQ(std::u16string::npos, name.find(u"Marovel")) << "left by the unload: " << host::ToUtf8(name);
    }
}

TEST_F(ControlRequests, StartsTheNumbersAtZeroAtEveryLoad)
{
    Image image = MakeImage(65536);
    std::u16string mountPoint;
    // Two rounds, with a fresh load after each. The driver's code stays in the same process, so a
    // counter in static storage would keep its value unless loading set it back to zero.
    for (int load = 0; load < 2; load++) {
        ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &mountPoint));
        EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume0\\") << "load " << load;
        ASSERT_NT_SUCCESS(UnmountVolume(mountPoint));
        // Load the driver again, into the same process.
        ShutDown();
        host::system::MachineOptions options;
        options.clockSpeedup = ClockSpeedup();
        // The fixture's members are rebuilt as for a first start, because the requests of the next
        // round go through the new system process and its new control handle.
        machine_ = std::make_unique<host::system::Machine>(DriverEntry, options);
        ASSERT_NT_SUCCESS(machine_->LoadStatus());
        system_ = std::make_unique<Process>(host::security::System());
        ASSERT_NT_SUCCESS(system_->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &systemControl_));
    }
}

TEST_F(ControlRequests, AnswersAVolumeMountWithItsMountPointNameAndItsSize)
{
    Image image = MakeImage(65536);
    MAROVEL_VOLUME_MOUNT_REQUEST request = VolumeMountRequest(image.ntPath);
    uint8_t buffer[sizeof(request)];
    std::memcpy(buffer, &request, sizeof(request));
    // The same buffer is passed as input and output, so the name in the reply replaces the
    // request.
    Reply reply = Control(IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(request), buffer, sizeof(buffer));
    ASSERT_NT_SUCCESS(reply.status);
    // 24 characters of 2 bytes each make 48.
    EXPECT_EQ(reply.information, 48u);  // 23 characters and a NUL
    // The string is read up to its NUL, so this also needs the terminator to be in the reply.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"\\??\\MarovelDiskVolume0\\");
    // Mount point names match without regard to case.
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\marovelDISKvolume0\\"));
}

TEST_F(ControlRequests, NamedMountsTakeNoNumberAndAnEmptyNameIsAName)
{
    Image a = MakeImage(65536, "a.img");
    Image b = MakeImage(65536, "b.img");
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(a.ntPath, 0, 0, nullptr, u"data"), &mountPoint));
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDisk_data\\");
    std::u16string empty;
    // An empty name differs from no name: it gives MarovelDisk_ with nothing after the underscore
    // instead of a number.
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(b.ntPath, 0, 0, nullptr, u""), &empty));
    EXPECT_EQ(empty, u"\\??\\MarovelDisk_\\");
    // The empty name is taken now.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, MountVolume(VolumeMountRequest(b.ntPath, 0, 0, nullptr, u"")));
    // The same image mounts a second time while its first mount is still there, so the collision
    // above came from the name and not from the image. Getting number 0 shows that none of the
    // named attempts took one, not even the refused one.
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(b.ntPath), &mountPoint));
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume0\\");
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\MarovelDisk_data\\"));
    EXPECT_NT_SUCCESS(UnmountVolume(empty));
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
}

TEST_F(ControlRequests, TakesABaseFormDriveMountAsUnnamedWhateverItsInputLength)
{
    Image image = MakeImage(65536);
    MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(u'e', image.ntPath, 0, 0, 0, nullptr, u"ignored");
    // Size decides whether the name is looked at. The name is present in the bytes sent, and 700
    // bytes would be long enough for it, but the base size says that the record ends before it.
    request.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    std::vector<uint8_t> input(700, 0);
    std::memcpy(input.data(), &request, sizeof(request));
    ASSERT_NT_SUCCESS(Control(IOCTL_MAROVEL_MOUNT_DRIVE, input.data(), 700).status);
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDisk_ignored"));
    std::u16string target;
    EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target));
    EXPECT_EQ(target, u"\\Device\\MarovelDiskVolume0");
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\E:\\"));
}

TEST_F(ControlRequests, RefusesADiskNameWithAPathSeparatorBeforeCreatingAnything)
{
    Image image = MakeImage(65536);
    // Both kinds of slash are refused, at the start of the name as well as inside it.
    for (const char16_t* name : {u"..\\Marovel", u"a/b", u"\\x"}) {
        EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, MountVolume(VolumeMountRequest(image.ntPath, 0, 0, nullptr, name)));
        EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER,
                         MountDrive(DriveMountRequest(u'E', image.ntPath, 0, 0, 0, nullptr, name)));
    }
    EXPECT_EQ(host::fs::OpenFileCount(), 0u);
    // Nothing took a number either.
    std::u16string mountPoint;
    // Six refused mounts came before this one, and it still gets number 0.
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &mountPoint));
    EXPECT_EQ(mountPoint, u"\\??\\MarovelDiskVolume0\\");
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
}

TEST_F(ControlRequests, AnUnmountOfDriveLetterNulNeverTakesAVolume)
{
    Image image = MakeImage(65536);
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &mountPoint));
    // A volume has no drive letter, so a search by letter must not take letter 0 as a match for
    // it.
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, UnmountDrive(u'\0'));
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    EXPECT_NT_SUCCESS(UnmountVolume(mountPoint));
}

TEST_F(ControlRequests, MatchesMountPointNamesWholeAndOfBothMountKinds)
{
    Image a = MakeImage(65536, "a.img");
    Image b = MakeImage(65536, "b.img");
    std::u16string mountPoint;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(a.ntPath), &mountPoint));
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', b.ntPath)));
    // The name lacks its final backslash. A match on the leading part alone would wrongly unmount
    // the volume.
    EXPECT_NT_STATUS(STATUS_NO_SUCH_DEVICE, UnmountVolume(u"\\??\\MarovelDiskVolume0"));
    // A mount point field of 256 characters without a NUL matches nothing.
    MAROVEL_VOLUME_UNMOUNT_REQUEST full = VolumeUnmountRequest(u"");
    // Fills the field to its last character, so a comparison that looked for a NUL would run past
    // the end of the record.
    for (auto& c : full.MountPoint)
        c = u'A';
    EXPECT_NT_STATUS(STATUS_NO_SUCH_DEVICE, Control(IOCTL_MAROVEL_UNMOUNT_VOLUME, &full, sizeof(full)).status);
    // A drive mount is found by its mount point name too, again in either case.
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\e:\\"));
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\MARovelDiskVolume0\\"));
}

TEST_F(ControlRequests, KeepsAVolumeWhoseNameDidNotFitAndWhoseUndoingFailedSoItCanBeUnmounted)
{
    Image image = MakeImage(65536);
    // The undoing unmount cannot open the volume (the first create is the
    // image's own).
    host::fault::FailOnCall("ZwCreateFile", 2, STATUS_INSUFFICIENT_RESOURCES);
    MAROVEL_VOLUME_MOUNT_REQUEST request = VolumeMountRequest(image.ntPath);
    uint8_t buffer[sizeof(request)];
    std::memcpy(buffer, &request, sizeof(request));
    Reply reply = Control(IOCTL_MAROVEL_MOUNT_VOLUME, buffer, sizeof(request), buffer, 20);
    // The client sees the same answer as when the undoing works, with no name returned.
    EXPECT_NT_STATUS(STATUS_BUFFER_OVERFLOW, reply.status);
    EXPECT_EQ(reply.information, 0u);
    // The failure has to be cleared first, so that the unmount below can open the volume.
    host::fault::Reset();
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    EXPECT_NT_SUCCESS(UnmountVolume(u"\\??\\MarovelDiskVolume0\\"));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
}

}  // namespace
}  // namespace marovel::test
