// Conformance of raw volumes: the first open of a disk mounts the raw file
// system on it, volume handles reach the disk with the buffers it expects,
// FSCTL_LOCK_VOLUME and FSCTL_DISMOUNT_VOLUME behave as a file system's do,
// and no volume outlives its disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zw.h"
#include "memory_disk.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// Expected from FSCTL_UNLOCK_VOLUME on a volume that holds no lock. The literal has its top bit
// set, so the cast makes it the negative NTSTATUS that counts as an error.
constexpr NTSTATUS STATUS_NOT_LOCKED = static_cast<NTSTATUS>(0xC000002AL);
constexpr char16_t kDiskName[] = u"\\Device\\RawTestDisk";

// Opens with FILE_SYNCHRONOUS_IO_NONALERT, so the other helpers can take the status a Zw call
// returns as the final one. That option needs SYNCHRONIZE access, which is added to whatever the
// caller asks for. Sharing is read and write, so a refused open in these tests does not come from
// the share mode asked for here.
NTSTATUS KernelOpen(const std::u16string& path, HANDLE* handle, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
{
    UNICODE_STRING name = Unicode(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    return ZwCreateFile(handle, access | SYNCHRONIZE, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// Sends no input and takes no output, so it suits only controls that carry no data, such as lock,
// unlock and dismount.
NTSTATUS FsControl(HANDLE handle, ULONG code)
{
    IO_STATUS_BLOCK ioStatus{};
    return ZwFsControlFile(handle, nullptr, nullptr, nullptr, &ioStatus, code, nullptr, 0, nullptr, 0);
}

// Passes an explicit offset, so the result does not depend on where the file object's position
// stands. The count is copied out on failure too; it is 0 if the call never filled the status
// block.
NTSTATUS ReadAt(HANDLE handle, LONGLONG offset, void* buffer, ULONG length, ULONG_PTR* information = nullptr)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER byteOffset;
    byteOffset.QuadPart = offset;
    NTSTATUS status = ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, length, &byteOffset, nullptr);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

// The const_cast is there because ZwWriteFile takes a non-const pointer even though the buffer is
// its input.
NTSTATUS WriteAt(HANDLE handle, LONGLONG offset, const void* buffer, ULONG length)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER byteOffset;
    byteOffset.QuadPart = offset;
    return ZwWriteFile(handle, nullptr, nullptr, nullptr, &ioStatus, const_cast<void*>(buffer), length, &byteOffset,
                       nullptr);
}

// Goes through ZwDeviceIoControlFile, so the disk sees IRP_MJ_DEVICE_CONTROL, unlike the codes
// sent by FsControl. The output buffer is exactly the 64-bit size.
NTSTATUS QuerySize(HANDLE handle, std::uint64_t* size)
{
    IO_STATUS_BLOCK ioStatus{};
    return ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &ioStatus, kIoctlDiskSize, nullptr, 0, size,
                                 sizeof(*size));
}

// The file object behind a kernel handle; the handle keeps it alive.
PFILE_OBJECT FileOf(HANDLE handle)
{
    PVOID object = nullptr;
    EXPECT_NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr));
    // Gives back the reference just taken, so looking at a file object does not delay its end when
    // the handle closes. The returned pointer is borrowed and must not be used after the last
    // handle is closed.
    ObDereferenceObject(object);
    return static_cast<PFILE_OBJECT>(object);
}

// Walks the driver's list of devices without a lock, so no device may come or go meanwhile. The
// tests compare counts from before and after a step, because volumes belong to the raw file
// system's driver and not to the test's own.
size_t DeviceCount(PDRIVER_OBJECT driver)
{
    size_t count = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        ++count;
    }
    return count;
}

class RawVolume : public ::testing::Test {
protected:
    // The raw file-system driver, made by the first mount of the process.
    PDRIVER_OBJECT RawDiskDriver()
    {
        // A throwaway disk whose only purpose is to force a mount. The handle is closed before the
        // disk goes out of scope, so neither it nor its volume is left for the caller.
        MemoryDisk disk(driver_, u"\\Device\\RawWarmUpDisk");
        HANDLE handle = nullptr;
        EXPECT_NT_SUCCESS(KernelOpen(u"\\Device\\RawWarmUpDisk", &handle));
        // The related device is the mounted volume and not the disk, so this yields the raw file
        // system's driver rather than driver_.
        PDRIVER_OBJECT driver = IoGetRelatedDeviceObject(FileOf(handle))->DriverObject;
        EXPECT_NT_SUCCESS(ZwClose(handle));
        return driver;
    }

    // Outlives the disks, which are locals of the test bodies and so go first; the driver's
    // devices must be gone when it unloads.
    TestDriver driver_{u"RawVolumeTest"};
};

TEST_F(RawVolume, TheFirstOpenOfADiskMountsARawVolumeThatTheCreateGoesTo)
{
    MemoryDisk disk(driver_, kDiskName);
    disk.object()->StackSize = 2;  // as if a filter sat on the disk
    // Taken before the open, because the mount is expected to fill in this same VPB rather than
    // attach another.
    PVPB vpb = disk.object()->Vpb;
    ASSERT_NE(vpb, nullptr);
    EXPECT_EQ(vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(vpb->DeviceObject, nullptr);

    HANDLE first = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &first));
    PDEVICE_OBJECT volume = vpb->DeviceObject;
    ASSERT_NE(volume, nullptr);
    EXPECT_NE(vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(vpb->RealDevice, disk.object());
    EXPECT_EQ(volume->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_DISK_FILE_SYSTEM));
    // One more than the disk's 2: an IRP sized for the volume has a stack location for the volume
    // itself and two for what lies below it.
    EXPECT_EQ(volume->StackSize, 3);
    EXPECT_NE(volume->Flags & DO_DIRECT_IO, 0u);
    // IoCreateDevice sets this flag, and a device made outside its driver's initialization keeps
    // it until its creator clears it, as a mount has to.
    EXPECT_EQ(volume->Flags & DO_DEVICE_INITIALIZING, 0u);
    // DriverName is a counted string with its length in bytes, hence the division and no reliance
    // on a terminator.
    EXPECT_EQ(std::u16string(volume->DriverObject->DriverName.Buffer,
                             volume->DriverObject->DriverName.Length / sizeof(WCHAR)),
              u"\\FileSystem\\RawDisk");
    EXPECT_TRUE(ob::Exists(u"\\FileSystem\\RawDisk"));

    // The file object is the disk's, reached through the volume.
    PFILE_OBJECT file = FileOf(first);
    EXPECT_EQ(file->DeviceObject, disk.object());
    EXPECT_EQ(file->Vpb, vpb);
    // The lookup follows the file's VPB to the mounted device, which is why requests go to the
    // volume although DeviceObject names the disk.
    EXPECT_EQ(IoGetRelatedDeviceObject(file), volume);
    // The volume completes the create itself and passes nothing down.
    EXPECT_EQ(disk.Calls(IRP_MJ_CREATE), 0);

    // Later opens go to the volume already mounted.
    HANDLE second = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &second));
    EXPECT_EQ(IoGetRelatedDeviceObject(FileOf(second)), volume);
    // One reference for each of the two open files; the mount adds none that shows here.
    EXPECT_EQ(vpb->ReferenceCount, 2u);
    EXPECT_NT_SUCCESS(ZwClose(second));
    EXPECT_NT_SUCCESS(ZwClose(first));
    // Counts cannot be negative, so a zero sum means that neither request reached the disk.
    EXPECT_EQ(disk.Calls(IRP_MJ_CLEANUP) + disk.Calls(IRP_MJ_CLOSE), 0);
}

TEST_F(RawVolume, AVolumeOpensOnlyAsAWholeAndAnswersOtherFileSystemControlsAsInvalid)
{
    MemoryDisk disk(driver_, kDiskName);
    HANDLE handle = nullptr;
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, KernelOpen(u"\\Device\\RawTestDisk\\file.txt", &handle));
    ASSERT_NT_SUCCESS(KernelOpen(u"\\Device\\RawTestDisk\\", &handle));
    // A code other than lock, unlock and dismount. It must be refused by the volume, on a handle
    // that a lone trailing backslash opened as the volume itself.
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST,
                     FsControl(handle, CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 30, METHOD_BUFFERED, FILE_ANY_ACCESS)));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

// Pairs the flags given to the disk with the form in which its IRPs must then carry the data. At
// most one of mdl and systemBuffer is true; with neither flag both are false. The name becomes the
// test's suffix, so it must be unique and made of letters and digits.
struct IoFlavour {
    const char* name;
    ULONG flags;
    bool mdl;
    bool systemBuffer;
};

class RawVolumeTransfers : public RawVolume, public ::testing::WithParamInterface<IoFlavour> {};

TEST_P(RawVolumeTransfers, ReadsWritesAndDeviceControlsOfAVolumeHandleReachTheDiskWithItsBuffers)
{
    const IoFlavour& flavour = GetParam();
    MemoryDisk disk(driver_, kDiskName, flavour.flags);
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &handle));
    PFILE_OBJECT file = FileOf(handle);

    std::vector<unsigned char> out(1024);
    // The multiplier is odd, so all 256 byte values occur before the pattern repeats: it starts 5,
    // 18, 31, and index 20 gives 265, stored as 9. Data shifted by a few bytes therefore fails the
    // comparison.
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    ASSERT_NT_SUCCESS(WriteAt(handle, 4096, out.data(), static_cast<ULONG>(out.size())));
    // Looks at the disk's memory directly, so the write is proved without relying on the read path
    // tested below.
    EXPECT_EQ(disk.Contents(4096, out.size()), out);
    MemoryDisk::Seen seen = disk.last();
    EXPECT_EQ(seen.major, IRP_MJ_WRITE);
    // The disk must be handed the very file object the caller opened, not one the volume made for
    // itself.
    EXPECT_EQ(seen.file, file);
    EXPECT_EQ(seen.mdl, flavour.mdl);
    EXPECT_EQ(seen.systemBuffer, flavour.systemBuffer);

    std::vector<unsigned char> in(out.size());
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(ReadAt(handle, 4096, in.data(), static_cast<ULONG>(in.size()), &information));
    EXPECT_EQ(information, in.size());
    EXPECT_EQ(in, out);
    EXPECT_EQ(disk.last().major, IRP_MJ_READ);

    // The disk's own failure comes back unchanged.
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, ReadAt(handle, 1 << 20, in.data(), 16));

    std::uint64_t size = 0;
    ASSERT_NT_SUCCESS(QuerySize(handle, &size));
    // The disk holds 65536 bytes, which is why the read at 1 << 20, or 1048576, was out of range.
    EXPECT_EQ(size, 64u * 1024);
    EXPECT_EQ(disk.last().major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(disk.last().file, file);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

INSTANTIATE_TEST_SUITE_P(IoFlags, RawVolumeTransfers,
                         ::testing::Values(IoFlavour{"Direct", DO_DIRECT_IO, true, false},
                                           IoFlavour{"Buffered", DO_BUFFERED_IO, false, true},
                                           IoFlavour{"Neither", 0, false, false}),
                         [](const ::testing::TestParamInfo<IoFlavour>& info) { return info.param.name; });

TEST_F(RawVolume, ALockIsRefusedWhileAnotherHandleIsOpenAndALockedVolumeRefusesOpens)
{
    MemoryDisk disk(driver_, kDiskName);
    HANDLE locker = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &locker));
    {
        // A client holding the disk open, as one holding \\.\E: would.
        Process client(security::System());
        // Lives only to the end of this block. The client's end closes the handle, and that is
        // what lets the lock after the block succeed.
        Handle busy = 0;
        ASSERT_NT_SUCCESS(client.Open(kDiskName, GENERIC_READ, &busy));
        EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, FsControl(locker, FSCTL_LOCK_VOLUME));
        // Repeated to show that a refused attempt leaves no half-taken lock behind and does not
        // wear down the refusal.
        EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, FsControl(locker, FSCTL_LOCK_VOLUME));
    }
    // The client is gone: the lock is granted, once.
    ASSERT_NT_SUCCESS(FsControl(locker, FSCTL_LOCK_VOLUME));
    EXPECT_NE(disk.object()->Vpb->Flags & VPB_LOCKED, 0);
    // The lock does not nest: even its holder is refused a second one.
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, FsControl(locker, FSCTL_LOCK_VOLUME));
    HANDLE late = nullptr;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, KernelOpen(kDiskName, &late));
    Process client(security::System());
    Handle refused = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client.Open(kDiskName, GENERIC_READ, &refused));

    // The locker itself still reads and writes.
    unsigned char byte = 0x5A;
    EXPECT_NT_SUCCESS(WriteAt(locker, 0, &byte, 1));
    EXPECT_NT_SUCCESS(ZwClose(locker));
}

TEST_F(RawVolume, ClosingTheLockingHandleOrUnlockingEndsTheLock)
{
    MemoryDisk disk(driver_, kDiskName);
    HANDLE locker = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &locker));
    ASSERT_NT_SUCCESS(FsControl(locker, FSCTL_LOCK_VOLUME));
    EXPECT_NT_SUCCESS(ZwClose(locker));
    // The close alone must clear the flag, since no unlock was sent; the open that follows depends
    // on it.
    EXPECT_EQ(disk.object()->Vpb->Flags & VPB_LOCKED, 0);

    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &handle));
    EXPECT_NT_STATUS(STATUS_NOT_LOCKED, FsControl(handle, FSCTL_UNLOCK_VOLUME));
    ASSERT_NT_SUCCESS(FsControl(handle, FSCTL_LOCK_VOLUME));
    ASSERT_NT_SUCCESS(FsControl(handle, FSCTL_UNLOCK_VOLUME));
    HANDLE other = nullptr;
    // Succeeds only because the unlock took effect, since a locked volume refuses opens.
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &other));
    // Only the holder's unlock ends a lock.
    EXPECT_NT_STATUS(STATUS_NOT_LOCKED, FsControl(other, FSCTL_UNLOCK_VOLUME));
    EXPECT_NT_SUCCESS(ZwClose(other));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(RawVolume, HandlesOpenedBeforeADismountFailTheirRequestsButClose)
{
    MemoryDisk disk(driver_, kDiskName);
    HANDLE dismounter = nullptr;
    HANDLE bystander = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &dismounter));
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &bystander));
    ASSERT_NT_SUCCESS(FsControl(dismounter, FSCTL_DISMOUNT_VOLUME));
    // The VPB belongs to the disk and stays with it: the dismount empties it, and the next mount
    // fills the same one again.
    PVPB vpb = disk.object()->Vpb;
    EXPECT_EQ(vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_EQ(vpb->DeviceObject, nullptr);
    // Baseline for the check after the loop, which shows that the volume fails these requests
    // itself instead of passing them down.
    int diskRequests = disk.Calls(IRP_MJ_READ) + disk.Calls(IRP_MJ_WRITE) + disk.Calls(IRP_MJ_DEVICE_CONTROL);

    // The handle that asked for the dismount gets no exemption from it.
    for (HANDLE handle : {dismounter, bystander}) {
        unsigned char buffer[16] = {};
        std::uint64_t size = 0;
        EXPECT_NT_STATUS(STATUS_VOLUME_DISMOUNTED, ReadAt(handle, 0, buffer, sizeof(buffer)));
        EXPECT_NT_STATUS(STATUS_VOLUME_DISMOUNTED, WriteAt(handle, 0, buffer, sizeof(buffer)));
        EXPECT_NT_STATUS(STATUS_VOLUME_DISMOUNTED, QuerySize(handle, &size));
        for (ULONG code : {FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME}) {
            EXPECT_NT_STATUS(STATUS_VOLUME_DISMOUNTED, FsControl(handle, code)) << std::hex << code;
        }
    }
    EXPECT_EQ(disk.Calls(IRP_MJ_READ) + disk.Calls(IRP_MJ_WRITE) + disk.Calls(IRP_MJ_DEVICE_CONTROL), diskRequests);
    // The bystander's file still leads to the old volume, which its open handle keeps alive. That
    // also makes the later address comparison sound, as a live device's address cannot be reused.
    PDEVICE_OBJECT dismounted = IoGetRelatedDeviceObject(FileOf(bystander));
    PDRIVER_OBJECT rawDisk = dismounted->DriverObject;
    // Includes the dismounted volume. If it were the only one, the count would run 1 here, 2 after
    // the fresh mount, 2 after the first close and 1 after the second.
    size_t volumes = DeviceCount(rawDisk);

    // The next open mounts a fresh volume, which serves requests.
    HANDLE fresh = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &fresh));
    EXPECT_NE(vpb->Flags & VPB_MOUNTED, 0);
    EXPECT_NE(vpb->DeviceObject, nullptr);
    EXPECT_NE(vpb->DeviceObject, dismounted);
    EXPECT_EQ(IoGetRelatedDeviceObject(FileOf(fresh)), vpb->DeviceObject);
    EXPECT_EQ(DeviceCount(rawDisk), volumes + 1);
    unsigned char byte = 0;
    EXPECT_NT_SUCCESS(ReadAt(fresh, 0, &byte, 1));
    // Nothing open on the fresh volume may lock it, whatever the old one holds.
    EXPECT_NT_SUCCESS(FsControl(fresh, FSCTL_LOCK_VOLUME));

    // The dismounted volume goes with its last file object.
    EXPECT_NT_SUCCESS(ZwClose(dismounter));
    // The bystander is still open on the old volume, so the first close must not remove it.
    EXPECT_EQ(DeviceCount(rawDisk), volumes + 1);
    EXPECT_NT_SUCCESS(ZwClose(bystander));
    EXPECT_EQ(DeviceCount(rawDisk), volumes);
    EXPECT_NT_SUCCESS(ZwClose(fresh));
}

TEST_F(RawVolume, NoVolumeOutlivesItsDisk)
{
    // Must come before the first ObjectCount: the first mount creates the driver and its named
    // objects, which stay and would otherwise look like a leak.
    PDRIVER_OBJECT rawDisk = RawDiskDriver();
    enum class Before { Closed, Open, DismountedAndOpen };
    struct Case {
        const char* what;
        Before before;
    };
    const Case cases[] = {
        {"every handle closed before the disk goes", Before::Closed},
        {"a handle open while the disk goes", Before::Open},
        {"a dismounted volume's handle open while the disk goes", Before::DismountedAndOpen},
    };
    for (const Case& c : cases) {
        // Both baselines are taken anew for each case, so a leak is reported against the case that
        // caused it.
        size_t objects = ob::ObjectCount();
        size_t volumes = DeviceCount(rawDisk);
        // Held by pointer so that the disk can be destroyed before the counts are compared.
        auto disk = std::make_unique<MemoryDisk>(driver_, kDiskName);
        HANDLE handle = nullptr;
        ASSERT_NT_SUCCESS(KernelOpen(kDiskName, &handle)) << c.what;
        ASSERT_EQ(DeviceCount(rawDisk), volumes + 1) << c.what;
        if (c.before == Before::Closed) {
            EXPECT_NT_SUCCESS(ZwClose(handle)) << c.what;
        }
        // By the time the disk goes, its VPB no longer points to this volume, so the volume's end
        // has to come from the handle's close.
        if (c.before == Before::DismountedAndOpen) {
            EXPECT_NT_SUCCESS(FsControl(handle, FSCTL_DISMOUNT_VOLUME)) << c.what;
        }
        // Deletes the device while the MemoryDisk object lives on, so the open handle can be tried
        // between the two.
        disk->Delete();
        if (c.before != Before::Closed) {
            // The volume is off its disk: requests fail and the handle closes.
            unsigned char byte = 0;
            EXPECT_NT_STATUS(STATUS_VOLUME_DISMOUNTED, ReadAt(handle, 0, &byte, 1)) << c.what;
            // The open file still holds the volume's device object; only the close that follows
            // lets it go.
            EXPECT_EQ(DeviceCount(rawDisk), volumes + 1) << c.what;
            EXPECT_NT_SUCCESS(ZwClose(handle)) << c.what;
        }
        disk.reset();
        EXPECT_EQ(DeviceCount(rawDisk), volumes) << c.what;
        EXPECT_EQ(ob::ObjectCount(), objects) << c.what;
        EXPECT_FALSE(ob::Exists(kDiskName)) << c.what;
    }
}

}  // namespace
}  // namespace host::test
