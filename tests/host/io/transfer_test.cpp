// Conformance of reads and writes through handles: buffered, direct and
// neither I/O as the device asks, the handle's access, the synchronous file
// object's current byte offset, and requests completed later from another
// thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zw.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// The driver's view of a transfer's data, whichever way it is passed.
void* DriverBuffer(PDEVICE_OBJECT device, PIRP irp)
{
    // Selects by the same flags the I/O manager goes by when it builds the IRP: a system buffer
    // for buffered I/O, an MDL for direct I/O, and otherwise the caller's bare address.
    if (device->Flags & DO_BUFFERED_IO) {
        return irp->AssociatedIrp.SystemBuffer;
    }
    if (device->Flags & DO_DIRECT_IO) {
        // Mapping reads the MDL, so an IRP without one yields null here instead of a bad access.
        return irp->MdlAddress != nullptr ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
    }
    // The caller's own address, which means something only in the caller's context; handlers run
    // on the requesting thread, so it can be used there.
    return irp->UserBuffer;
}

// The name becomes the test's suffix and the flags go to the device, so each test of the suite
// runs once per way of passing data.
struct Method {
    const char* name;
    ULONG flags;
};

class DeviceTransfer : public ::testing::TestWithParam<Method> {
protected:
    // The device is built here because its flags come from the test's parameter.
    DeviceTransfer() : device_(driver_, u"\\Device\\TransferDevice", GetParam().flags) {}

    // Declared before device_ so that it is built first and destroyed last; the device must be
    // gone when the driver unloads.
    TestDriver driver_{u"TransferTest"};
    TestDevice device_;
};

TEST_P(DeviceTransfer, ReadsReachTheCallerThroughTheDevicesMethod)
{
    // The 0x11 filling marks bytes that nobody wrote.
    std::vector<unsigned char> buffer(64, 0x11);
    void* seen = nullptr;
    LONGLONG seenOffset = -1;
    // Holds references to this body's locals, so no read may reach the device after the body ends.
    device_.On(IRP_MJ_READ, [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        seen = DriverBuffer(device, irp);
        seenOffset = location->Parameters.Read.ByteOffset.QuadPart;
        // Fills all 64 bytes although only 40 are reported below. That gap is what tells a copied
        // buffer from the caller's own memory.
        std::memset(seen, 0xAB, location->Parameters.Read.Length);
        return Complete(irp, STATUS_SUCCESS, 40);  // less than was asked for
    });
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\TransferDevice", GENERIC_READ, &handle));
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(system.Read(handle, 4096, buffer.data(), 64, &information));
    EXPECT_EQ(information, 40u);
    EXPECT_EQ(seenOffset, 4096);
    // With buffered I/O the first 40 bytes turn to 0xAB and the other 64 - 40 = 24 keep 0x11.
    // Without it the driver wrote straight into the caller's memory, so all 64 change whatever
    // count it reports.
    if (GetParam().flags & DO_BUFFERED_IO) {
        // A copy: only the reported count comes back.
        EXPECT_NE(seen, buffer.data());
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin(), buffer.begin() + 40),
                  std::vector<unsigned char>(40, 0xAB));
        EXPECT_EQ(std::vector<unsigned char>(buffer.begin() + 40, buffer.end()), std::vector<unsigned char>(24, 0x11));
    } else {
        // The caller's own memory, no copy.
        EXPECT_EQ(seen, buffer.data());
        EXPECT_EQ(buffer, std::vector<unsigned char>(64, 0xAB));
    }
}

TEST_P(DeviceTransfer, WritesCarryTheCallersDataThroughTheDevicesMethod)
{
    std::vector<unsigned char> data(100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> received;
    const void* seen = nullptr;
    device_.On(IRP_MJ_WRITE, [&](PDEVICE_OBJECT device, PIRP irp) {
        ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        seen = DriverBuffer(device, irp);
        // The data is copied while the request is still open, because a system buffer need not
        // survive completion. Afterwards the seen pointer is only compared, never followed.
        received.assign(static_cast<const unsigned char*>(seen), static_cast<const unsigned char*>(seen) + length);
        return Complete(irp, STATUS_SUCCESS, length);
    });
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\TransferDevice", GENERIC_WRITE, &handle));
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(system.Write(handle, 0, data.data(), 100, &information));
    EXPECT_EQ(information, 100u);
    EXPECT_EQ(received, data);
    // True on both sides for direct and neither I/O, where the driver sees the caller's address,
    // and false on both for buffered I/O, where it sees a copy.
    EXPECT_EQ(seen == data.data(), (GetParam().flags & DO_BUFFERED_IO) == 0);
}

TEST_P(DeviceTransfer, ZeroLengthTransfersStillReachTheDriver)
{
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\TransferDevice", GENERIC_READ | GENERIC_WRITE, &handle));
    // Gives the calls a valid address, so that the length is the only unusual thing about them.
    unsigned char byte = 0;
    // Starts at 1 so that the 0 expected below has to be stored by a call and cannot be a
    // leftover.
    ULONG_PTR information = 1;
    EXPECT_NT_SUCCESS(system.Read(handle, 0, &byte, 0, &information));
    EXPECT_NT_SUCCESS(system.Write(handle, 0, &byte, 0, &information));
    EXPECT_EQ(information, 0u);
    // No handler is set, so the device's default answer, success with no data, completes both
    // requests.
    EXPECT_EQ(device_.Calls(IRP_MJ_READ), 1);
    EXPECT_EQ(device_.Calls(IRP_MJ_WRITE), 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, DeviceTransfer,
                         ::testing::Values(Method{"Buffered", DO_BUFFERED_IO}, Method{"Direct", DO_DIRECT_IO},
                                           Method{"Neither", 0}),
                         [](const ::testing::TestParamInfo<Method>& info) { return info.param.name; });

class SynchronousHandle : public ::testing::Test {
protected:
    SynchronousHandle()
    {
        // The device reads back the offset it was asked for, one byte per
        // byte requested, so the caller can see where each read happened.
        device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            // The device is created with flags 0, so the data goes by the caller's own address and
            // there is neither a system buffer nor an MDL.
            auto* out = static_cast<unsigned char*>(irp->UserBuffer);
            for (ULONG i = 0; i < location->Parameters.Read.Length; ++i) {
                // Keeps only the low byte: a read at 100 starts with 100, but one at 300 would
                // start with 44. Offsets below 256 can be read off the buffer directly.
                out[i] = static_cast<unsigned char>(location->Parameters.Read.ByteOffset.QuadPart + i);
            }
            return Complete(irp, STATUS_SUCCESS, location->Parameters.Read.Length);
        });
    }

    // Passes the access on unchanged, so a caller that asks for a synchronous handle must see to
    // SYNCHRONIZE itself; GENERIC_READ brings it along. The share mode of 0 does not hinder a
    // second open here, as the test device completes its creates with success.
    NTSTATUS Open(ACCESS_MASK access, ULONG options, HANDLE* handle)
    {
        // A named string, because Unicode only borrows the characters and its overload for
        // temporaries is deleted.
        std::u16string path = u"\\Device\\SyncDevice";
        UNICODE_STRING name = Unicode(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        return ZwCreateFile(handle, access, &attributes, &ioStatus, nullptr, 0, 0, FILE_OPEN, options, nullptr, 0);
    }

    // Reports a failed query as a test failure and then returns 0, from the zeroed structure, so a
    // caller that expects 0 should not rely on the value alone.
    LONGLONG Position(HANDLE handle)
    {
        FILE_POSITION_INFORMATION position{};
        IO_STATUS_BLOCK ioStatus{};
        EXPECT_NT_SUCCESS(
            ZwQueryInformationFile(handle, &ioStatus, &position, sizeof(position), FilePositionInformation));
        EXPECT_EQ(ioStatus.Information, sizeof(position));
        return position.CurrentByteOffset.QuadPart;
    }

    // Returns the status unchecked, since some tests expect the position to be refused.
    NTSTATUS SetPosition(HANDLE handle, LONGLONG offset)
    {
        FILE_POSITION_INFORMATION position{};
        position.CurrentByteOffset.QuadPart = offset;
        IO_STATUS_BLOCK ioStatus{};
        return ZwSetInformationFile(handle, &ioStatus, &position, sizeof(position), FilePositionInformation);
    }

    // Declared before the device for the same reason as in DeviceTransfer: members are destroyed
    // in reverse order, and the driver has to go last.
    TestDriver driver_{u"SyncTest"};
    TestDevice device_{driver_, u"\\Device\\SyncDevice"};
};

TEST_F(SynchronousHandle, ReadsWithoutAnOffsetContinueWhereTheLastTransferEnded)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    unsigned char buffer[16] = {};
    IO_STATUS_BLOCK ioStatus{};
    // A null offset on a synchronous handle means the current position. It starts at 0, so the two
    // reads of 10 bytes begin at 0 and 10 and leave it at 20.
    ASSERT_NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 10, nullptr, nullptr));
    EXPECT_EQ(buffer[0], 0);
    ASSERT_NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 10, nullptr, nullptr));
    EXPECT_EQ(buffer[0], 10);
    EXPECT_EQ(Position(handle), 20);

    // An explicit offset also moves the position past what it transferred.
    LARGE_INTEGER offset;
    offset.QuadPart = 100;
    // The explicit offset replaces the position instead of adding to it: 100 + 5 leaves 105, with
    // the earlier 20 forgotten.
    ASSERT_NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 5, &offset, nullptr));
    EXPECT_EQ(buffer[0], 100);
    EXPECT_EQ(Position(handle), 105);

    // Moves the position backwards, which the next read without an offset must follow.
    ASSERT_NT_SUCCESS(SetPosition(handle, 7));
    ASSERT_NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 1, nullptr, nullptr));
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(ioStatus.Information, 1u);

    // The position is the file object's: the driver never sees its requests.
    EXPECT_EQ(device_.Calls(IRP_MJ_QUERY_INFORMATION), 0);
    EXPECT_EQ(device_.Calls(IRP_MJ_SET_INFORMATION), 0);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(SynchronousHandle, AFailedReadLeavesThePositionAlone)
{
    // Replaces the handler the fixture installed, so that each read fails with a count of 0.
    device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_END_OF_FILE); });
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    // A start other than 0 makes both mistakes visible: a reset would give 0, and advancing by the
    // requested length would give 34.
    ASSERT_NT_SUCCESS(SetPosition(handle, 30));
    unsigned char buffer[4];
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_NT_STATUS(STATUS_END_OF_FILE,
                     ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(Position(handle), 30);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(SynchronousHandle, PositionsMustBeNonNegativeAndSectorAlignedWithoutBuffering)
{
    HANDLE cached = nullptr;
    HANDLE uncached = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT, &cached));
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING, &uncached));
    // Set after both opens, so the check has to use the device's sector size at the time the
    // position is set, not one remembered from the open.
    device_.object()->SectorSize = 4096;
    struct Case {
        HANDLE handle;
        LONGLONG offset;
        NTSTATUS expected;
    };
    // Both handles refuse a negative offset, even the aligned -4096. Only the unbuffered one needs
    // a multiple of the sector size: 512 is not a multiple of 4096, while 8192 is twice that. The
    // other handle takes 3.
    const Case cases[] = {
        {cached, -1, STATUS_INVALID_PARAMETER},      {cached, 3, STATUS_SUCCESS},
        {uncached, 512, STATUS_INVALID_PARAMETER},   {uncached, 8192, STATUS_SUCCESS},
        {uncached, -4096, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EXPECT_NT_STATUS(c.expected, SetPosition(c.handle, c.offset)) << c.offset;
    }
    // The refused -4096 came after 8192, so this shows that a refusal leaves the old position in
    // place.
    EXPECT_EQ(Position(uncached), 8192);
    device_.object()->SectorSize = 0;  // unset: 512
    // The same offset was refused above under 4096-byte sectors; only the sector size has changed.
    EXPECT_NT_SUCCESS(SetPosition(uncached, 512));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, SetPosition(uncached, 256));
    EXPECT_NT_SUCCESS(ZwClose(cached));
    EXPECT_NT_SUCCESS(ZwClose(uncached));
}

TEST_F(SynchronousHandle, TransfersNeedTheDataAccessTheHandleWasGranted)
{
    HANDLE readOnly = nullptr;
    HANDLE writeOnly = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT, &readOnly));
    // Names the single right instead of GENERIC_WRITE, so nothing but writing is granted.
    // SYNCHRONIZE has to be spelled out, because a synchronous handle needs it and Open does not
    // add it.
    ASSERT_NT_SUCCESS(Open(FILE_WRITE_DATA | SYNCHRONIZE, FILE_SYNCHRONOUS_IO_NONALERT, &writeOnly));
    unsigned char buffer[8] = {};
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER offset{};
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                     ZwWriteFile(readOnly, nullptr, nullptr, nullptr, &ioStatus, buffer, 8, &offset, nullptr));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                     ZwReadFile(writeOnly, nullptr, nullptr, nullptr, &ioStatus, buffer, 8, &offset, nullptr));
    // The refusals come from the handle's granted access before any IRP is sent, so the driver
    // must have counted nothing.
    EXPECT_EQ(device_.Calls(IRP_MJ_READ), 0);
    EXPECT_EQ(device_.Calls(IRP_MJ_WRITE), 0);
    EXPECT_NT_SUCCESS(ZwClose(readOnly));
    EXPECT_NT_SUCCESS(ZwClose(writeOnly));
}

TEST_F(SynchronousHandle, ARequestCompletedLaterOnAnotherThreadIsWaitedFor)
{
    // Lives outside the handler so that the test can join it; destroying a thread that is still
    // joinable would end the process.
    std::thread completer;
    device_.On(IRP_MJ_READ, [&](PDEVICE_OBJECT, PIRP irp) {
        // Must come before the thread starts, because from then on the IRP may be completed and
        // gone at any moment. For the same reason the handler returns a constant afterwards and
        // does not look at the IRP.
        IoMarkIrpPending(irp);
        // Takes the pointer by value, since the handler's parameter may be gone before the thread
        // runs.
        completer = std::thread([irp] {
            std::memset(irp->UserBuffer, 0x5A, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
            // The length is read while the arguments are evaluated, so before Complete gives up
            // the IRP.
            Complete(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length);
        });
        return STATUS_PENDING;
    });
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ, FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    unsigned char buffer[32] = {};
    IO_STATUS_BLOCK ioStatus{};
    // The driver answered STATUS_PENDING, yet the call must not return until the other thread has
    // completed the IRP; the count, the data and the position are then those of a finished read.
    EXPECT_NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, buffer, 32, nullptr, nullptr));
    completer.join();
    EXPECT_EQ(ioStatus.Information, 32u);
    EXPECT_EQ(buffer[31], 0x5A);
    EXPECT_EQ(Position(handle), 32);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(SynchronousHandle, OtherInformationClassesGoToTheDriverWithASystemBuffer)
{
    device_.On(IRP_MJ_QUERY_INFORMATION, [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(location->Parameters.QueryFile.FileInformationClass, FileStandardInformation);
        // Information requests use a system buffer whatever the device's flags say; this device
        // has neither I/O flag set.
        EXPECT_NE(irp->AssociatedIrp.SystemBuffer, irp->UserBuffer);
        auto* info = static_cast<FILE_STANDARD_INFORMATION*>(irp->AssociatedIrp.SystemBuffer);
        info->EndOfFile.QuadPart = 12345;
        // The count decides how much of the system buffer goes back to the caller, so it has to
        // cover the whole structure for EndOfFile to arrive.
        return Complete(irp, STATUS_SUCCESS, sizeof(*info));
    });
    LONGLONG seenEndOfFile = 0;
    device_.On(IRP_MJ_SET_INFORMATION, [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(location->Parameters.SetFile.FileInformationClass, FileEndOfFileInformation);
        // Saved in a local of the test, because the system buffer belongs to the request and ends
        // with it.
        seenEndOfFile = static_cast<FILE_END_OF_FILE_INFORMATION*>(irp->AssociatedIrp.SystemBuffer)->EndOfFile.QuadPart;
        return Complete(irp, STATUS_SUCCESS);
    });
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(GENERIC_READ | GENERIC_WRITE, FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK ioStatus{};
    ASSERT_NT_SUCCESS(ZwQueryInformationFile(handle, &ioStatus, &standard, sizeof(standard), FileStandardInformation));
    EXPECT_EQ(standard.EndOfFile.QuadPart, 12345);
    EXPECT_EQ(ioStatus.Information, sizeof(standard));
    FILE_END_OF_FILE_INFORMATION endOfFile{};
    endOfFile.EndOfFile.QuadPart = 4096;
    ASSERT_NT_SUCCESS(ZwSetInformationFile(handle, &ioStatus, &endOfFile, sizeof(endOfFile), FileEndOfFileInformation));
    EXPECT_EQ(seenEndOfFile, 4096);

    // One byte short of the structure is enough to be refused.
    EXPECT_NT_STATUS(STATUS_INFO_LENGTH_MISMATCH,
                     ZwQueryInformationFile(handle, &ioStatus, &standard, sizeof(standard) - 1,
                                            FileStandardInformation));
    EXPECT_NT_STATUS(STATUS_INVALID_INFO_CLASS,
                     ZwSetInformationFile(handle, &ioStatus, &standard, sizeof(standard), FileStandardInformation));
    // Still 1 each, from the two good calls above: the short buffer and the class that can be
    // queried but not set were both turned away before the driver.
    EXPECT_EQ(device_.Calls(IRP_MJ_QUERY_INFORMATION), 1);
    EXPECT_EQ(device_.Calls(IRP_MJ_SET_INFORMATION), 1);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

}  // namespace
}  // namespace host::test
