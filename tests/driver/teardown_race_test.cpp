// Requests racing an unmount: the unmount takes the disk's lock to clear
// Active and unbind the image; requests around that moment either finish
// first or find the disk going away. Each race is staged step by step with
// gates on the real platform calls each side makes, and each step waits
// until the call it names has been reached, so no step depends on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "host/kmdf/kmdf_accounting.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

class TeardownConcurrency : public DiskTest {
protected:
    // Runs `step` on a thread of its own. Should the test stop early with a
    // step still held at a gate, the teardown lets it go and waits for it
    // before the driver is unloaded, so a fault is a named failure, not a
    // hang. A step therefore captures nothing of the test's own locals.
    template <class Step>
    auto Begin(Step step) -> std::shared_future<decltype(step())>
    {
        std::shared_future<decltype(step())> future = std::async(std::launch::async, std::move(step)).share();
        pending_.push_back([future] { future.wait(); });
        return future;
    }

    void TearDown() override
    {
        host::fault::Reset();
        for (const std::function<void()>& wait : pending_) {
            wait();
        }
        DiskTest::TearDown();
    }

    // Starts the unmount of E: and returns once it has dismounted the volume
    // and is held deleting the link, the disk still bound and Active.
    std::shared_future<NTSTATUS> StartUnmountHeldAtTheLink()
    {
        host::fault::HoldOnCall("IoDeleteSymbolicLink", 1);
        std::shared_future<NTSTATUS> unmount = Begin([this] { return UnmountDrive(u'E'); });
        EXPECT_TRUE(host::fault::WaitUntilHeld("IoDeleteSymbolicLink")) << "the unmount never deleted the link";
        return unmount;
    }

    // A client of the disk opened during the unmount, by the device's name.
    Handle OpenDuringUnmount(ACCESS_MASK access = GENERIC_READ)
    {
        Handle handle = 0;
        EXPECT_NT_SUCCESS(system_->Open(u"\\Device\\MarovelDiskVolume0", access, &handle));
        return handle;
    }

    struct ReadResult {
        Reply reply{STATUS_UNSUCCESSFUL, 0};
        std::vector<uint8_t> data = std::vector<uint8_t>(4096, 0xEE);
    };
    ReadResult Read(Handle handle)
    {
        ReadResult result;
        result.reply.status = system_->Read(handle, 0, result.data.data(), 4096, &result.reply.information);
        return result;
    }

    // With a transfer held at its bounce buffer's allocation and the unmount
    // held at the link: lets the unmount take the disk's lock and stops it at
    // the image's close (its second ZwClose, made holding the lock), then lets
    // the transfer go on until it waits for that lock.
    void CloseTheImageWhileTheTransferWaitsForTheLock(const char* transfer)
    {
        host::fault::HoldOnCall("ZwClose", 2);
        host::fault::Release("IoDeleteSymbolicLink");
        ASSERT_TRUE(host::fault::WaitUntilHeld("ZwClose"));

        unsigned waitingBefore = host::kmdf::WaitLockWaiters();
        host::fault::Release("ExAllocatePoolWithTag");
        ASSERT_TRUE(host::kmdf::WaitUntilWaitLockWaiters(waitingBefore + 1))
            << "the " << transfer << " never waited for the lock";
    }

private:
    std::vector<std::function<void()>> pending_;
};

TEST_F(TeardownConcurrency, AReadInServiceWhenTheUnmountTakesTheLockCompletesNormally)
{
    Image image = MakeImage(65536);
    WriteHostFile(image, 0, Pattern(65536));
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;  // this test unmounts it

    std::shared_future<NTSTATUS> unmount = StartUnmountHeldAtTheLink();
    Handle handle = OpenDuringUnmount();
    // The read is held inside its file read, the disk's lock in its hands.
    host::fault::HoldOnCall("ZwReadFile", 1);
    std::shared_future<ReadResult> read = Begin([this, handle] { return Read(handle); });
    ASSERT_TRUE(host::fault::WaitUntilHeld("ZwReadFile"));

    // The unmount goes on and waits for the lock the read holds.
    unsigned waitingBefore = host::kmdf::WaitLockWaiters();
    host::fault::Release("IoDeleteSymbolicLink");
    ASSERT_TRUE(host::kmdf::WaitUntilWaitLockWaiters(waitingBefore + 1)) << "the unmount never waited for the lock";

    host::fault::Release("ZwReadFile");
    const ReadResult& result = read.get();
    EXPECT_NT_SUCCESS(result.reply.status);
    EXPECT_EQ(result.reply.information, 4096u);
    EXPECT_EQ(result.data, Pattern(4096));

    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_NT_SUCCESS(system_->Close(handle));
}

// The first read passes every check of Active and is held at its bounce
// buffer's allocation while the unmount takes the lock and closes the
// image; it then waits for the lock and finds no image. The unmount is held
// again once it has released the lock, before it deletes the queue, so a
// read sent then still reaches the driver's intake, which refuses it.
TEST_F(TeardownConcurrency, AReadWaitingForTheLockAndOneSentAfterFindTheDiskGoingAway)
{
    Image image = MakeImage(65536);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;

    std::shared_future<NTSTATUS> unmount = StartUnmountHeldAtTheLink();
    Handle handle = OpenDuringUnmount();
    host::fault::HoldOnCall("ExAllocatePoolWithTag", 1);
    std::shared_future<ReadResult> first = Begin([this, handle] { return Read(handle); });
    ASSERT_TRUE(host::fault::WaitUntilHeld("ExAllocatePoolWithTag"));

    // The read goes on and waits for the lock the unmount holds.
    ASSERT_NO_FATAL_FAILURE(CloseTheImageWhileTheTransferWaitsForTheLock("read"));

    host::fault::HoldOnCall("WdfDeviceGetDefaultQueue", 1);
    host::fault::Release("ZwClose");
    ASSERT_TRUE(host::fault::WaitUntilHeld("WdfDeviceGetDefaultQueue"));
    const ReadResult& waiting = first.get();
    EXPECT_NT_STATUS(STATUS_DELETE_PENDING, waiting.reply.status);
    EXPECT_EQ(waiting.reply.information, 0u);
    EXPECT_EQ(waiting.data, std::vector<uint8_t>(4096, 0xEE)) << "data reached the request";

    // Sent once Active is clear, the queue still there: refused at intake,
    // never handed to the work item.
    unsigned enqueued = host::fault::CallCount("WdfWorkItemEnqueue");
    ReadResult second = Read(handle);
    EXPECT_NT_STATUS(STATUS_DELETE_PENDING, second.reply.status);
    EXPECT_EQ(second.reply.information, 0u);
    EXPECT_EQ(host::fault::CallCount("WdfWorkItemEnqueue"), enqueued) << "the read went to the work item";

    host::fault::Release("WdfDeviceGetDefaultQueue");
    EXPECT_NT_SUCCESS(unmount.get());
    EXPECT_NT_SUCCESS(system_->Close(handle));
}

// The write passes the work item's check of Active, the unmount takes the
// lock and holds it while it closes the image, the write waits for the lock
// meanwhile, and finds no image once it has it.
TEST_F(TeardownConcurrency, AWriteWaitingForTheLockWhileTheUnmountClosesTheImageWritesNothing)
{
    Image image = MakeImage(65536, "disk.img", 0x00);
    ASSERT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = false;  // this test unmounts it

    std::shared_future<NTSTATUS> unmount = StartUnmountHeldAtTheLink();
    Handle handle = OpenDuringUnmount(GENERIC_READ | GENERIC_WRITE);

    // The write's first platform call after the work item's check of Active
    // is its bounce buffer's allocation.
    host::fault::HoldOnCall("ExAllocatePoolWithTag", 1);
    std::shared_future<Reply> write = Begin([this, handle] {
        std::vector<uint8_t> data = Pattern(4096);
        Reply reply{STATUS_UNSUCCESSFUL, 0};
        reply.status = system_->Write(handle, 0, data.data(), 4096, &reply.information);
        return reply;
    });
    ASSERT_TRUE(host::fault::WaitUntilHeld("ExAllocatePoolWithTag"));

    ASSERT_NO_FATAL_FAILURE(CloseTheImageWhileTheTransferWaitsForTheLock("write"));
    host::fault::Release("ZwClose");

    const Reply& reply = write.get();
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
            if (!NT_SUCCESS(client.Write(handle, offset, data.data(), 8192, &information)))
                failures++;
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
