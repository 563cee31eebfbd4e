// Requests racing an unmount: the unmount takes the disk's lock to clear
// Active and unbind the image; requests around that moment either finish
// first or find the disk going away. The races are staged with the fault
// plan's delays on the real platform calls each side makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

using std::chrono::milliseconds;

class TeardownConcurrency : public DiskTest {
protected:
    // Real time, not platform time: the races are staged on real delays.
    double ClockSpeedup() const override { return 1.0; }

    // Starts the unmount of E: and returns once it has dismounted the volume
    // and stalls deleting the link, the disk still bound and Active.
    std::future<NTSTATUS> StartUnmountStalledAtTheLink(milliseconds stall)
    {
        host::fault::DelayOnCall("IoDeleteSymbolicLink", 1, stall);
        std::future<NTSTATUS> unmount = std::async(std::launch::async, [this] { return UnmountDrive(u'E'); });
        while (host::fault::CallCount("IoDeleteSymbolicLink") == 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        return unmount;
    }

    // A client of the disk opened during the unmount, by the device's name.
    Handle OpenDuringUnmount()
    {
        Handle handle = 0;
        EXPECT_NT_SUCCESS(system_->Open(u"\\Device\\MarovelDiskVolume0", GENERIC_READ, &handle));
        return handle;
    }

    Reply Read(Handle handle, std::vector<uint8_t>* data)
    {
        data->assign(4096, 0xEE);
        Reply reply{STATUS_UNSUCCESSFUL, 0};
        reply.status = system_->Read(handle, 0, data->data(), 4096, &reply.information);
        return reply;
    }
};

TEST_F(TeardownConcurrency, AReadInServiceWhenTheUnmountTakesTheLockCompletesNormally)
{
    Image image = MakeImage(65536);
    WriteHostFile(image, 0, Pattern(65536));
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;  // this test unmounts it

    std::future<NTSTATUS> unmount = StartUnmountStalledAtTheLink(milliseconds(500));
    Handle handle = OpenDuringUnmount();
    // The read holds the disk's lock across its file read, past the moment
    // the unmount asks for the lock.
    host::fault::DelayOnCall("ZwReadFile", 1, milliseconds(900));
    std::vector<uint8_t> data;
    Reply reply = Read(handle, &data);
    EXPECT_NT_SUCCESS(reply.status);
    EXPECT_EQ(reply.information, 4096u);
    EXPECT_EQ(data, Pattern(4096));

    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_NT_SUCCESS(system_->Close(handle));
}

TEST_F(TeardownConcurrency, AReadWaitingForTheLockAndOneSentAfterFindTheDiskGoingAway)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;

    std::future<NTSTATUS> unmount = StartUnmountStalledAtTheLink(milliseconds(500));
    Handle handle = OpenDuringUnmount();
    // The first read passes every check of Active, then stalls in its
    // bounce buffer's allocation; the unmount meanwhile takes the lock and
    // stays inside it while it closes the image.
    host::fault::DelayOnCall("ExAllocatePoolWithTag", 1, milliseconds(800));
    host::fault::DelayOnCall("ZwClose", 2, milliseconds(1000));
    // After releasing the lock the unmount stalls before it deletes the
    // queue, so a read sent now still reaches the queue's callback.
    host::fault::DelayOnCall("WdfDeviceGetDefaultQueue", 1, milliseconds(800));
    std::vector<uint8_t> waiting;
    std::future<Reply> first = std::async(std::launch::async, [&] { return Read(handle, &waiting); });
    Reply firstReply = first.get();
    EXPECT_NT_STATUS(STATUS_DELETE_PENDING, firstReply.status);
    EXPECT_EQ(firstReply.information, 0u);
    EXPECT_EQ(waiting, std::vector<uint8_t>(4096, 0xEE)) << "data reached the request";

    // Sent once Active is clear: refused at once.
    std::vector<uint8_t> after;
    Reply second = Read(handle, &after);
    EXPECT_NT_STATUS(STATUS_DELETE_PENDING, second.status);
    EXPECT_EQ(second.information, 0u);

    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_NT_SUCCESS(system_->Close(handle));
}

// Staged by gates, step by step: the write passes the work item's check of
// Active, the unmount takes the lock and holds it while it closes the image,
// the write asks for the lock meanwhile, and finds no image once it has it.
TEST_F(TeardownConcurrency, AWriteWaitingForTheLockWhileTheUnmountClosesTheImageWritesNothing)
{
    Image image = MakeImage(65536, "disk.img", 0x00);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;  // this test unmounts it

    host::fault::HoldOnCall("IoDeleteSymbolicLink", 1);
    std::future<NTSTATUS> unmount = std::async(std::launch::async, [this] { return UnmountDrive(u'E'); });
    ASSERT_TRUE(host::fault::WaitUntilHeld("IoDeleteSymbolicLink"));
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system_->Open(u"\\Device\\MarovelDiskVolume0", GENERIC_READ | GENERIC_WRITE, &handle));

    // The write's first platform call after the work item's check of Active
    // is its bounce buffer's allocation.
    host::fault::HoldOnCall("ExAllocatePoolWithTag", 1);
    std::future<Reply> write = std::async(std::launch::async, [&] {
        std::vector<uint8_t> data = Pattern(4096);
        Reply reply{STATUS_UNSUCCESSFUL, 0};
        reply.status = system_->Write(handle, 0, data.data(), 4096, &reply.information);
        return reply;
    });
    ASSERT_TRUE(host::fault::WaitUntilHeld("ExAllocatePoolWithTag"));

    // The unmount's second close is the image's, made holding the lock.
    host::fault::HoldOnCall("ZwClose", 2);
    host::fault::Release("IoDeleteSymbolicLink");
    ASSERT_TRUE(host::fault::WaitUntilHeld("ZwClose"));

    host::fault::HoldOnCall("WdfWaitLockAcquire", 1);
    host::fault::Release("ExAllocatePoolWithTag");
    ASSERT_TRUE(host::fault::WaitUntilHeld("WdfWaitLockAcquire"));
    host::fault::Release("WdfWaitLockAcquire");
    host::fault::Release("ZwClose");

    Reply reply = write.get();
    EXPECT_NT_STATUS(STATUS_DELETE_PENDING, reply.status);
    EXPECT_EQ(reply.information, 0u);
    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_NT_SUCCESS(system_->Close(handle));
    EXPECT_EQ(ReadHostFile(image, 0, 4096), std::vector<uint8_t>(4096, 0x00)) << "the write reached the image";
}

using DiskConcurrency = DiskTest;

TEST_F(DiskConcurrency, TwoDisksServeReadsAndWritesInParallel)
{
    Key key = TestKey();
    Image plain = MakeImage(1 << 20, "plain.img");
    Image encrypted = MakeImage(1 << 20, "encrypted.img");
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'P', plain.ntPath)));
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'Q', encrypted.ntPath, 0, 0, 0, &key)));

    std::atomic<int> failures{0};
    auto worker = [&](const char16_t* path, uint64_t base) {
        Process client(host::security::System());
        Handle handle = 0;
        if (!NT_SUCCESS(client.Open(path, GENERIC_READ | GENERIC_WRITE, &handle))) {
            failures++;
            return;
        }
        for (uint64_t i = 0; i < 32; i++) {
            uint64_t offset = base + (i % 16) * 8192;
            std::vector<uint8_t> data = Pattern(8192, offset + i);
            ULONG_PTR information = 0;
            if (!NT_SUCCESS(client.Write(handle, offset, data.data(), 8192, &information))) failures++;
            std::vector<uint8_t> back(8192);
            if (!NT_SUCCESS(client.Read(handle, offset, back.data(), 8192, &information)) || back != data) {
                failures++;
            }
        }
        client.Close(handle);
    };
    // Two clients per disk, on separate regions.
    std::thread a(worker, u"\\\\.\\P:", 0), b(worker, u"\\\\.\\P:", 512 * 1024);
    std::thread c(worker, u"\\\\.\\Q:", 0), d(worker, u"\\\\.\\Q:", 512 * 1024);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_NT_SUCCESS(UnmountDrive(u'P'));
    EXPECT_NT_SUCCESS(UnmountDrive(u'Q'));
}

}  // namespace
}  // namespace marovel::test
