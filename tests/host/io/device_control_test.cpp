// Conformance of device and file-system controls: the control code's access
// bits against the handle's access, buffers by transfer method, the copy-back
// of a buffered reply, and requests built by a driver for another device.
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

// Packs a code for an unknown device type: type from bit 16 up, access in bits 14 and 15, function
// in bits 2 to 13, method in the lowest two. ControlCode(0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// is 0x220000 + 0x2004 = 0x222004; FILE_READ_ACCESS would add 0x4000.
constexpr ULONG ControlCode(ULONG function, ULONG method, ULONG access)
{
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
}

// One device whose control handler answers as a test tells it: status_ and reported_ are read when
// a request arrives, so they must be set before the call, and the seen fields then hold what that
// request brought. A test that needs other behaviour installs its own handler with On.
class DeviceControl : public ::testing::Test {
protected:
    DeviceControl()
    {
        // Fills the whole output side with 0xAB and reports `reported_` bytes.
        device_.On(IRP_MJ_DEVICE_CONTROL, [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
            ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
            ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
            seenCode_ = code;
            switch (METHOD_FROM_CTL_CODE(code)) {
            case METHOD_BUFFERED: {
                // No system buffer at all when both lengths are 0.
                auto* system = static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer);
                EXPECT_EQ(system == nullptr, in == 0 && out == 0);
                // Saved before the fill below, as input and output share this buffer. Without a
                // buffer the range runs from null to null, which empties seenInput_ instead of
                // keeping the last request's bytes.
                seenInput_.assign(system, system == nullptr ? system : system + in);
                if (system != nullptr) {
                    // The buffer is as long as the larger side: with 64 bytes in and 16 out, 64
                    // are filled. Filling past the reported count makes it visible when too much
                    // is copied back.
                    std::memset(system, 0xAB, std::max(in, out));
                }
                break;
            }
            case METHOD_OUT_DIRECT:
                seenInput_.assign(static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer),
                                  static_cast<unsigned char*>(irp->AssociatedIrp.SystemBuffer) + in);
                // The MDL describes the caller's own output buffer, so this fill is seen there
                // with no copy afterwards.
                std::memset(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), 0xAB,
                            MmGetMdlByteCount(irp->MdlAddress));
                break;
            default:
                // Only the two addresses are kept and no memory is touched: with METHOD_NEITHER
                // both come as the caller gave them.
                seenType3_ = location->Parameters.DeviceIoControl.Type3InputBuffer;
                seenUserBuffer_ = irp->UserBuffer;
                break;
            }
            return Complete(irp, status_, reported_);
        });
    }

    TestDriver driver_{u"ControlTest"};
    TestDevice device_{driver_, u"\\Device\\ControlDevice", DO_BUFFERED_IO};
    NTSTATUS status_ = STATUS_SUCCESS;
    ULONG_PTR reported_ = 0;
    ULONG seenCode_ = 0;
    std::vector<unsigned char> seenInput_;
    void* seenType3_ = nullptr;
    void* seenUserBuffer_ = nullptr;
};

TEST_F(DeviceControl, ACodesAccessBitsMustBeGrantedToTheHandleBeforeTheDriverSeesIt)
{
    struct Case {
        ACCESS_MASK opened;
        ULONG codeAccess;
        NTSTATUS expected;
    };
    // Both access bits in a code must be granted when both are set: read and write together fail
    // on a handle opened for read alone. FILE_ANY_ACCESS names no bit, so even a handle for
    // attributes only may send it.
    const Case cases[] = {
        {FILE_READ_DATA, FILE_ANY_ACCESS, STATUS_SUCCESS},
        {FILE_READ_DATA, FILE_READ_ACCESS, STATUS_SUCCESS},
        {FILE_READ_DATA, FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {FILE_READ_DATA, FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_ACCESS_DENIED},
        {FILE_WRITE_DATA, FILE_READ_ACCESS, STATUS_ACCESS_DENIED},
        {FILE_WRITE_DATA, FILE_WRITE_ACCESS, STATUS_SUCCESS},
        {FILE_READ_DATA | FILE_WRITE_DATA, FILE_READ_ACCESS | FILE_WRITE_ACCESS, STATUS_SUCCESS},
        {FILE_READ_ATTRIBUTES, FILE_ANY_ACCESS, STATUS_SUCCESS},
    };
    Process user(security::User(6001, 6001));
    int reached = 0;
    for (const Case& c : cases) {
        Handle handle = 0;
        ASSERT_NT_SUCCESS(user.Open(u"\\Device\\ControlDevice", c.opened, &handle));
        ULONG_PTR information = 0;
        EXPECT_NT_STATUS(c.expected, user.DeviceIoControl(handle, ControlCode(0x801, METHOD_BUFFERED, c.codeAccess),
                                                          nullptr, 0, nullptr, 0, &information))
            << "opened 0x" << std::hex << c.opened << ", code access " << c.codeAccess;
        // Counts the requests that should have got through: 2 after the second case, still 2 after
        // the three refusals, then 3, 4 and 5. A refused code that reached the driver anyway would
        // put the device's count ahead.
        reached += NT_SUCCESS(c.expected) ? 1 : 0;
        EXPECT_EQ(device_.Calls(IRP_MJ_DEVICE_CONTROL), reached);
        EXPECT_NT_SUCCESS(user.Close(handle));
    }
}

TEST_F(DeviceControl, ABufferedReplyCopiesBackExactlyTheReportedCount)
{
    struct Case {
        ULONG inputLength;
        ULONG outputLength;
        ULONG_PTR reported;
        NTSTATUS status;
        ULONG_PTR copied;
    };
    const Case cases[] = {
        {8, 32, 12, STATUS_SUCCESS, 12},
        {8, 32, 0, STATUS_SUCCESS, 0},
        {8, 16, 16, STATUS_SUCCESS, 16},          // exactly the output
        {64, 16, 16, STATUS_SUCCESS, 16},         // the input side is larger than the output
        {0, 32, 32, STATUS_BUFFER_OVERFLOW, 32},  // a warning still returns data
        {8, 32, 12, STATUS_INVALID_PARAMETER, 0},
        {8, 16, 64, STATUS_INVALID_PARAMETER, 0},  // an error's count is not the caller's data
    };
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\ControlDevice", GENERIC_READ | GENERIC_WRITE, &handle));
    for (const Case& c : cases) {
        std::vector<unsigned char> input(c.inputLength, 0x42);
        // Longer than any output length in the table, so that bytes written past the caller's
        // length would disturb the 0x11 filling.
        std::vector<unsigned char> output(64, 0x11);
        status_ = c.status;
        reported_ = c.reported;
        ULONG_PTR information = 99;
        EXPECT_NT_STATUS(c.status, system.DeviceIoControl(handle, ControlCode(0x802, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                                          input.data(), c.inputLength, output.data(), c.outputLength,
                                                          &information));
        EXPECT_EQ(seenInput_, input);
        // STATUS_BUFFER_OVERFLOW is a warning, which NT_SUCCESS counts as failure, so it is named
        // apart. After an error the table makes no promise about information, only about the
        // buffer.
        if (NT_SUCCESS(c.status) || c.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(information, c.copied) << c.outputLength << " " << c.reported;
        }
        std::vector<unsigned char> expected(64, 0x11);
        std::fill_n(expected.begin(), c.copied, 0xAB);
        EXPECT_EQ(output, expected) << "output " << c.outputLength << ", reported " << c.reported;
    }
}

// A completion that reports more bytes than the caller's output buffer
// holds is the driver's fault (the platform's verifier stops on it): the
// host stops too rather than cut the count to fit, which would hide it.
using DeviceControlDeathTest = DeviceControl;
// The alias gives the same fixture a second suite name: GoogleTest runs suites ending in DeathTest
// ahead of the others, here before the test that starts a thread.
TEST_F(DeviceControlDeathTest, ASuccessReportingMoreThanTheOutputBufferStops)
{
    struct Case {
        ULONG inputLength;
        ULONG outputLength;
        ULONG_PTR reported;
        NTSTATUS status;
        const char* stop;
    };
    // The bound is the output length, not the size of the shared buffer: 40 bytes would fit the 64
    // of the second case and still stop. A warning returns data, so it is held to the same bound
    // as a success.
    const Case cases[] = {
        {8, 16, 17, STATUS_SUCCESS, "Information 17 is past the output buffer of 16 bytes"},
        {64, 16, 40, STATUS_SUCCESS, "Information 40 is past the output buffer of 16 bytes"},  // the input is larger
        {0, 0, 1, STATUS_SUCCESS, "Information 1 is past the output buffer of 0 bytes"},
        {0, 32, 33, STATUS_BUFFER_OVERFLOW, "Information 33 is past the output buffer of 32 bytes"},
    };
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\ControlDevice", GENERIC_READ | GENERIC_WRITE, &handle));
    for (const Case& c : cases) {
        std::vector<unsigned char> input(c.inputLength, 0x42);
        std::vector<unsigned char> output(64, 0x11);
        status_ = c.status;
        reported_ = c.reported;
        ULONG_PTR information = 0;
        // The statement runs in a child process, which is the one that stops; this process keeps
        // its handle and goes on to the next case. The pattern wants the stop code first and the
        // case's message after it.
        EXPECT_DEATH(system.DeviceIoControl(handle, ControlCode(0x802, METHOD_BUFFERED, FILE_ANY_ACCESS), input.data(),
                                            c.inputLength, output.data(), c.outputLength, &information),
                     std::string("STOP 0x000000C4.*") + c.stop)
            << c.outputLength << " " << c.reported;
    }
    EXPECT_NT_SUCCESS(system.Close(handle));
}

TEST_F(DeviceControl, DirectAndNeitherMethodsPassTheCallersOwnOutputBuffer)
{
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\ControlDevice", GENERIC_READ | GENERIC_WRITE, &handle));
    std::vector<unsigned char> input(10, 0x42);
    std::vector<unsigned char> output(48, 0x11);
    reported_ = 48;
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(system.DeviceIoControl(handle, ControlCode(0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS),
                                             input.data(), 10, output.data(), 48, &information));
    EXPECT_EQ(seenInput_, input);
    EXPECT_EQ(output, std::vector<unsigned char>(48, 0xAB));
    EXPECT_EQ(information, 48u);

    ASSERT_NT_SUCCESS(system.DeviceIoControl(handle, ControlCode(0x804, METHOD_NEITHER, FILE_ANY_ACCESS), input.data(),
                                             10, output.data(), 48, &information));
    EXPECT_EQ(seenType3_, input.data());
    EXPECT_EQ(seenUserBuffer_, output.data());
}

TEST_F(DeviceControl, FileSystemControlsArriveAsUserFileSystemRequests)
{
    // IRP_MN_USER_FS_REQUEST is 0, so a start at 0xFF is what shows that the handler ran and saw
    // it.
    UCHAR minor = 0xFF;
    ULONG code = 0;
    device_.On(IRP_MJ_FILE_SYSTEM_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        minor = location->MinorFunction;
        code = location->Parameters.FileSystemControl.FsControlCode;
        return Complete(irp, STATUS_SUCCESS);
    });
    std::u16string path = u"\\Device\\ControlDevice";
    UNICODE_STRING name = Unicode(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(ZwCreateFile(&handle, GENERIC_READ, &attributes, &ioStatus, nullptr, 0, FILE_SHARE_READ,
                                   FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0));
    EXPECT_NT_SUCCESS(
        ZwFsControlFile(handle, nullptr, nullptr, nullptr, &ioStatus, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0));
    EXPECT_EQ(minor, IRP_MN_USER_FS_REQUEST);
    EXPECT_EQ(code, static_cast<ULONG>(FSCTL_LOCK_VOLUME));
    EXPECT_EQ(device_.Calls(IRP_MJ_DEVICE_CONTROL), 0);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(DeviceControl, ABuiltRequestSetsTheStatusBlockAndEventWhenCompletedLater)
{
    std::thread completer;
    device_.On(IRP_MJ_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        // Marked before the thread starts, since that thread may complete the request at any
        // moment and the IRP must not be touched after that. For the same reason the handler
        // returns the plain constant.
        IoMarkIrpPending(irp);
        completer = std::thread([irp] {
            std::memset(irp->AssociatedIrp.SystemBuffer, 0xCD, 8);
            Complete(irp, STATUS_SUCCESS, 8);
        });
        return STATUS_PENDING;
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    unsigned char output[16] = {};
    // FALSE asks for an ordinary device control and not an internal one. The I/O manager frees a
    // request built this way when it completes, so the test neither frees irp nor reads it after
    // IoCallDriver.
    PIRP irp = IoBuildDeviceIoControlRequest(ControlCode(0x805, METHOD_BUFFERED, FILE_ANY_ACCESS), device_.object(),
                                             nullptr, 0, output, sizeof(output), FALSE, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    NTSTATUS status = IoCallDriver(device_.object(), irp);
    ASSERT_NT_STATUS(STATUS_PENDING, status);
    // output and ioStatus belong to the request until the event is set; only then can they be
    // read.
    EXPECT_NT_SUCCESS(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr));
    // The event may be set while the thread is still on its way out, and destroying a joinable
    // std::thread ends the process.
    completer.join();
    EXPECT_NT_SUCCESS(ioStatus.Status);
    EXPECT_EQ(ioStatus.Information, 8u);
    // Eight bytes reported: index 7 is the last one copied, index 8 the first left alone.
    EXPECT_EQ(output[7], 0xCD);
    EXPECT_EQ(output[8], 0);
}

TEST_F(DeviceControl, ABuiltRequestRetargetedToFileSystemControlUsesTheSameParameters)
{
    ULONG code = 0;
    device_.On(IRP_MJ_FILE_SYSTEM_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        code = IoGetCurrentIrpStackLocation(irp)->Parameters.FileSystemControl.FsControlCode;
        return Complete(irp, STATUS_DEVICE_BUSY);
    });
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(FSCTL_DISMOUNT_VOLUME, device_.object(), nullptr, 0, nullptr, 0, FALSE,
                                             &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    // Changed before IoCallDriver, which makes this location the driver's. FsControlCode overlays
    // IoControlCode in the parameter union, so the code needs no move.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    next->MinorFunction = IRP_MN_USER_FS_REQUEST;
    EXPECT_NT_STATUS(STATUS_DEVICE_BUSY, IoCallDriver(device_.object(), irp));
    EXPECT_EQ(code, static_cast<ULONG>(FSCTL_DISMOUNT_VOLUME));
    EXPECT_NT_STATUS(STATUS_DEVICE_BUSY, ioStatus.Status);
    // Completed inside IoCallDriver, so the state can be read without a wait; a notification event
    // stays signalled.
    EXPECT_EQ(event.Header.SignalState, 1);
}

}  // namespace
}  // namespace host::test
