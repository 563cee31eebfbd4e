// Request intake and the work-item dispatcher, seen on the control device.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "disk_ioctl.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using Dispatcher = DriverTest;

// Sends the same eight input bytes with each code and checks both halves of the reply. The count
// follows what the handler returned, not the buffer's size: a 64-byte buffer still reports 2, and
// a refused request reports 0.
TEST_F(Dispatcher, CompletesAControlRequestWithTheHandlersStatusAndCount)
{
    struct Case {
        const char* what;
        ULONG code;
        ULONG outputLength;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"version, 2-byte output", IOCTL_MAROVEL_GET_VERSION, 2, STATUS_SUCCESS, 2},
        {"version, larger output", IOCTL_MAROVEL_GET_VERSION, 64, STATUS_SUCCESS, 2},
        {"version, 1-byte output", IOCTL_MAROVEL_GET_VERSION, 1, STATUS_INVALID_PARAMETER, 0},
        {"version, no output", IOCTL_MAROVEL_GET_VERSION, 0, STATUS_INVALID_PARAMETER, 0},
        {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS), 16,
         STATUS_NOT_SUPPORTED, 0},
        {"a disk query", IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, STATUS_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        uint8_t output[64] = {};
        uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        Reply reply = Control(c.code, input, sizeof(input), c.outputLength ? output : nullptr, c.outputLength);
        EXPECT_NT_STATUS(c.status, reply.status) << c.what;
        EXPECT_EQ(reply.information, c.information) << c.what;
        if (NT_SUCCESS(reply.status) && c.code == IOCTL_MAROVEL_GET_VERSION) {
            // Puts the 16-bit version together low byte first: bytes 0x34 and 0x12 would read as
            // 0x1234.
            EXPECT_EQ(output[0] | (output[1] << 8), MAROVEL_INTERFACE_VERSION) << c.what;
        }
    }
}

TEST_F(Dispatcher, RefusesReadsAndWritesOnTheControlDevice)
{
    uint8_t buffer[512] = {};
    // Starts at a value no reply here gives, so the zero checked below must have been stored by
    // the call.
    ULONG_PTR information = 99;
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST,
                     system_->Read(systemControl_, 0, buffer, sizeof(buffer), &information));
    EXPECT_EQ(information, 0u);
    information = 99;
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST,
                     system_->Write(systemControl_, 0, buffer, sizeof(buffer), &information));
    EXPECT_EQ(information, 0u);
}

TEST_F(Dispatcher, NeverSeesZeroLengthReadsOrWrites)
{
    // The call count of WdfIoQueueGetDevice stands for requests that reach the driver: if it is
    // unchanged at the end, both zero-length transfers were completed without it.
    unsigned before = host::fault::CallCount("WdfIoQueueGetDevice");
    uint8_t buffer[1] = {};
    ULONG_PTR information = 99;
    EXPECT_NT_SUCCESS(system_->Read(systemControl_, 0, buffer, 0, &information));
    EXPECT_EQ(information, 0u);
    EXPECT_NT_SUCCESS(system_->Write(systemControl_, 0, buffer, 0, &information));
    EXPECT_EQ(host::fault::CallCount("WdfIoQueueGetDevice"), before);
}

using DiskDispatcher = DiskTest;

// The failures around a transfer, before or after the disk's read or write
// path: the request completes with the framework's status or with
// STATUS_INSUFFICIENT_RESOURCES, reports no data, and neither the request's
// memory nor the image sees any of it.
TEST_F(DiskDispatcher, AFailureAroundTheTransferCompletesTheRequestWithNoData)
{
    Image image = MakeImage(65536, "disk.img", 0x5A);
    MountOnE(image);
    struct Case {
        const char* what;
        bool write;
        const char* routine;
        // ExAllocatePoolWithTag returns a pointer and no status, so its rows inject
        // STATUS_NO_MEMORY yet expect STATUS_INSUFFICIENT_RESOURCES; the other routines' own
        // status comes back unchanged.
        NTSTATUS injected;
        NTSTATUS status;
    } cases[] = {
        {"read: the request's memory", false, "WdfRequestRetrieveOutputMemory", STATUS_INVALID_USER_BUFFER,
         STATUS_INVALID_USER_BUFFER},
        {"read: the bounce buffer", false, "ExAllocatePoolWithTag", STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES},
        {"read: the copy into the request", false, "WdfMemoryCopyFromBuffer", STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL},
        {"write: the request's memory", true, "WdfRequestRetrieveInputMemory", STATUS_INVALID_USER_BUFFER,
         STATUS_INVALID_USER_BUFFER},
        {"write: the bounce buffer", true, "ExAllocatePoolWithTag", STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES},
        {"write: the copy from the request", true, "WdfMemoryCopyToBuffer", STATUS_BUFFER_TOO_SMALL,
         STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        host::fault::Reset();
        // Armed only after the mount above, so the call that fails belongs to the transfer and not
        // to the mount. The reset before it drops the previous row's failure.
        host::fault::FailOnCall(c.routine, 1, c.injected);
        std::vector<uint8_t> data;
        Reply reply = c.write ? WriteDisk(4096, Pattern(8192)) : ReadDisk(4096, &data, 8192);
        EXPECT_NT_STATUS(c.status, reply.status) << c.what;
        EXPECT_EQ(reply.information, 0u) << c.what;
        if (!c.write) {
            // ReadDisk fills the buffer with 0xEE before the request, so any other byte would have
            // come from the transfer.
            EXPECT_EQ(data, std::vector<uint8_t>(8192, 0xEE)) << c.what << ": data reached the request";
        }
        // Compares the whole image, not just the 8192 bytes aimed at, and does so after reads too.
        EXPECT_EQ(ReadHostFile(image, 0, 65536), std::vector<uint8_t>(65536, 0x5A)) << c.what;
    }
    host::fault::Reset();
    // The disk works on.
    ASSERT_NT_SUCCESS(WriteDisk(4096, Pattern(8192)).status);
    // Mounted without a key and with data offset 0, the disk's byte 4096 is the image's byte 4096
    // and is stored as written.
    EXPECT_EQ(ReadHostFile(image, 4096, 8192), Pattern(8192));
}

using DispatcherConcurrency = DriverTest;

TEST_F(DispatcherConcurrency, AnswersControlRequestsOfManyClientsInTurn)
{
    // Every client's request passes through the one work item.
    std::vector<std::thread> threads;
    // Client threads only count their successes, and the main thread checks the sum after the
    // joins. A client whose open fails returns at once and leaves the total 50 short, so one such
    // failure gives 350 instead of 400.
    std::atomic<int> good{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            Process client(OrdinaryUser());
            Handle handle = 0;
            if (!NT_SUCCESS(client.Open(u"\\\\.\\Marovel", GENERIC_READ, &handle)))
                return;
            for (int i = 0; i < 50; i++) {
                USHORT version = 0;
                ULONG_PTR information = 0;
                NTSTATUS status = client.DeviceIoControl(handle, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version,
                                                         sizeof(version), &information);
                if (NT_SUCCESS(status) && version == MAROVEL_INTERFACE_VERSION && information == 2)
                    good++;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 8 * 50);
}

using ControlCreateConcurrency = DriverTest;

TEST_F(ControlCreateConcurrency, CreateDuringALongControlRequestCompletesAndLeavesTheRequestAlone)
{
    // The version query is held inside the work item, where it retrieves
    // its output buffer, until the create is done.
    host::fault::HoldOnCall("WdfRequestRetrieveOutputBuffer", 1);
    // Atomic because it is read while the query thread may still run; reply and version are plain
    // and are looked at only after the join.
    std::atomic<bool> queryDone{false};
    USHORT version = 0;
    Reply reply{STATUS_UNSUCCESSFUL, 0};
    std::thread query([&] {
        reply = Control(IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version, sizeof(version));
        queryDone = true;
    });
    // A missed hold is an EXPECT, not an ASSERT: returning here would destroy a thread that is
    // still joinable, which ends the process.
    bool held = host::fault::WaitUntilHeld("WdfRequestRetrieveOutputBuffer");
    EXPECT_TRUE(held) << "the query never reached its work item";
    if (held) {
        Process opener(OrdinaryUser());
        Handle handle = 0;
        EXPECT_NT_SUCCESS(opener.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &handle));
        // Still false after the open has returned: the create finished while the query was held,
        // so it did not queue behind it.
        EXPECT_FALSE(queryDone.load()) << "the create waited for the control request";
        EXPECT_NT_SUCCESS(opener.Close(handle));
    }
    // Must precede the join, or the join would wait for a query that is still held. It runs
    // whether or not the hold was reached.
    host::fault::Release("WdfRequestRetrieveOutputBuffer");
    query.join();
    EXPECT_NT_SUCCESS(reply.status);
    EXPECT_EQ(reply.information, 2u);
    EXPECT_EQ(version, MAROVEL_INTERFACE_VERSION);
}

}  // namespace
}  // namespace marovel::test
