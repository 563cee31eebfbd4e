// Concurrency of the I/O manager: many client threads opening, transferring
// and closing at once with requests completed inline and from system worker
// threads; one synchronous handle shared by many threads; the namespace
// changing under lookups. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zw.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ke/system_workers.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// Even, because two of the tests split their threads by odd and even index into equal halves of
// eight.
constexpr int kThreads = 16;
// Bytes per transfer, and also the size of the region each thread owns: thread 3 uses bytes 1536
// to 2047, so no two threads share data.
constexpr ULONG kBlock = 512;

// A device that keeps what is written in memory and answers reads from it;
// every other request is completed later by a system worker.
class MemoryDevice {
public:
    // Direct I/O makes reads and writes arrive with an MDL, which Transfer relies on. The handlers
    // capture this, so the object has to stay at one address; the mutex member already rules out
    // copying and moving.
    explicit MemoryDevice(TestDriver& driver) : device_(driver, u"\\Device\\ConcurrencyMemory", DO_DIRECT_IO)
    {
        device_.On(IRP_MJ_WRITE, [this](PDEVICE_OBJECT, PIRP irp) { return Transfer(irp, true); });
        device_.On(IRP_MJ_READ, [this](PDEVICE_OBJECT, PIRP irp) { return Transfer(irp, false); });
        // The control code is METHOD_BUFFERED, so the reply goes through the system buffer
        // whatever the device's direct I/O flag says. The length passed to Complete tells how many
        // bytes to return to the caller.
        device_.On(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            ULONG length = location->Parameters.DeviceIoControl.OutputBufferLength;
            std::memset(irp->AssociatedIrp.SystemBuffer, 0x77, length);
            return Complete(irp, STATUS_SUCCESS, length);
        });
    }
    TestDevice& device() { return device_; }

private:
    // Serves both directions. The write parameters share the layout of the read parameters, so
    // Length and ByteOffset can be taken from Parameters.Read for either.
    NTSTATUS Transfer(PIRP irp, bool write)
    {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        LONGLONG offset = location->Parameters.Read.ByteOffset.QuadPart;
        ULONG length = location->Parameters.Read.Length;
        // A system address stays usable on a worker thread, where the client's own address would
        // not be meaningful.
        auto* data = static_cast<unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        // Captures by value, because a deferred run happens after this function has returned. Only
        // this and irp are reached through pointers, and both must live until the work has run.
        auto work = [this, irp, offset, length, data, write] {
            {
                // Blocks of different threads don't overlap, but resize can move the whole
                // storage, so even a copy to a private block needs the lock.
                std::lock_guard guard(lock_);
                // Threads arrive in any order, so storage grows to the end of the highest block
                // touched so far. A read past the end gets zero bytes.
                if (storage_.size() < static_cast<size_t>(offset) + length) {
                    storage_.resize(static_cast<size_t>(offset) + length);
                }
                if (write) {
                    std::memcpy(storage_.data() + offset, data, length);
                } else {
                    std::memcpy(data, storage_.data() + offset, length);
                }
            }
            // Called after the lock is released, so whatever completion sets off doesn't run under
            // it. The IRP and its data must not be touched afterwards.
            Complete(irp, STATUS_SUCCESS, length);
        };
        // Every other transfer completes later, on a system worker.
        if (pendNext_.fetch_xor(1) == 1) {
            // Must come before queueing, since the worker may complete the IRP before Queue even
            // returns. From then on the only correct result is STATUS_PENDING.
            IoMarkIrpPending(irp);
            workers::Queue(work);
            return STATUS_PENDING;
        }
        work();
        return STATUS_SUCCESS;
    }

    TestDevice device_;
    std::mutex lock_;
    std::vector<unsigned char> storage_;
    std::atomic<int> pendNext_{0};
};

class IoConcurrency : public ::testing::Test {
protected:
    TestDriver driver_{u"ConcurrencyTest"};
};

TEST_F(IoConcurrency, ManyClientsOpenTransferAndCloseAtOnce)
{
    MemoryDevice memory(driver_);
    // Counted once the device exists, so the totals should return to exactly this when all clients
    // are gone.
    size_t objectsBefore = ob::ObjectCount();
    size_t handlesBefore = ob::HandleCount();
    constexpr int kRounds = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads run as separate users and odd ones as the system. The process belongs
            // to the thread's function, so it ends, and closes what it still holds, before the
            // join returns.
            Process process(t % 2 == 0 ? security::User(8000 + t, 8000 + t) : security::System());
            std::vector<unsigned char> out(kBlock);
            std::vector<unsigned char> in(kBlock);
            for (int round = 0; round < kRounds; ++round) {
                Handle handle = 0;
                if (!NT_SUCCESS(process.Open(u"\\Device\\ConcurrencyMemory", GENERIC_READ | GENERIC_WRITE, &handle))) {
                    failures++;
                    continue;
                }
                // The value changes every round, so data left over from the previous round is
                // noticed. The largest, 15 * 7 + 99 = 204, still fits a byte.
                std::fill(out.begin(), out.end(), static_cast<unsigned char>(t * 7 + round));
                ULONGLONG offset = static_cast<ULONGLONG>(t) * kBlock;
                ULONG_PTR information = 0;
                unsigned char reply[24] = {};
                // The chain stops at the first failure, and information is checked after each call
                // because the next one overwrites it. The last reply byte shows that all 24 were
                // copied back.
                bool ok = NT_SUCCESS(process.Write(handle, offset, out.data(), kBlock, &information)) &&
                          information == kBlock &&
                          NT_SUCCESS(process.Read(handle, offset, in.data(), kBlock, &information)) &&
                          information == kBlock && in == out &&
                          NT_SUCCESS(process.DeviceIoControl(handle,
                                                             CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED,
                                                                      FILE_ANY_ACCESS),
                                                             nullptr, 0, reply, sizeof(reply), &information)) &&
                          information == sizeof(reply) && reply[23] == 0x77;
                // Every few rounds the process leaves a handle for its exit to close.
                if (round % 10 != 0) {
                    // Close stands before ok so that it runs even when a transfer failed; the
                    // other way round, a failure would also leave a handle behind.
                    ok = NT_SUCCESS(process.Close(handle)) && ok;
                }
                if (!ok) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A client can see its request finished while the worker is still returning from Complete.
    // Draining lets the workers finish before the counters are read and the device is destroyed.
    workers::Drain();
    EXPECT_EQ(failures.load(), 0);
    TestDevice& device = memory.device();
    // 16 threads times 100 rounds gives 1600. Cleanup and close must match it too, which includes
    // the handles that were closed by process exit.
    EXPECT_EQ(device.Calls(IRP_MJ_CREATE), kThreads * kRounds);
    EXPECT_EQ(device.Calls(IRP_MJ_CLEANUP), kThreads * kRounds);
    EXPECT_EQ(device.Calls(IRP_MJ_CLOSE), kThreads * kRounds);
    EXPECT_EQ(device.object()->ReferenceCount, 0);
    EXPECT_EQ(ob::ObjectCount(), objectsBefore);
    EXPECT_EQ(ob::HandleCount(), handlesBefore);
}

TEST_F(IoConcurrency, ASharedSynchronousHandleMovesItsPositionOneRequestAtATime)
{
    // Each read returns the offset it was asked to read at.
    TestDevice device(driver_, u"\\Device\\ConcurrencyPosition");
    device.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        LONGLONG offset = location->Parameters.Read.ByteOffset.QuadPart;
        // Writes straight into the caller's buffer, which works because the read is completed
        // inline on the caller's own thread.
        std::memcpy(irp->UserBuffer, &offset, sizeof(offset));
        // The eight bytes reported here are what moves the file position on for the next read.
        return Complete(irp, STATUS_SUCCESS, sizeof(offset));
    });
    std::u16string path = u"\\Device\\ConcurrencyPosition";
    UNICODE_STRING name = Unicode(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    HANDLE handle = nullptr;
    // Synchronous mode makes the file object keep a current position and admit one request at a
    // time. Without it, reads that give no offset would have no position to use.
    ASSERT_NT_SUCCESS(ZwCreateFile(&handle, GENERIC_READ, &attributes, &ioStatus, nullptr, 0, FILE_SHARE_READ,
                                   FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0));
    constexpr int kReads = 300;
    // Sized before the threads start, so each thread appends to its own element and no lock is
    // needed.
    std::vector<std::vector<LONGLONG>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                LONGLONG offset = -1;
                IO_STATUS_BLOCK status{};
                // The byte offset argument is null, so the read takes place at the position shared
                // by all threads.
                if (NT_SUCCESS(ZwReadFile(handle, nullptr, nullptr, nullptr, &status, &offset, sizeof(offset), nullptr,
                                          nullptr))) {
                    seen[t].push_back(offset);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<LONGLONG> all;
    for (const auto& offsets : seen) {
        all.insert(all.end(), offsets.begin(), offsets.end());
    }
    std::sort(all.begin(), all.end());
    // Checked first, so a failed read shows up as a missing entry. 16 * 300 reads make 4800.
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kReads));
    for (size_t i = 0; i < all.size(); ++i) {
        // Sorted, the offsets must be 0, 8, 16 up to 38392. Two reads at the same position would
        // give equal neighbours, and a lost step would leave a gap.
        ASSERT_EQ(all[i], static_cast<LONGLONG>(i * sizeof(LONGLONG))) << "offsets read twice or skipped";
    }
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(IoConcurrency, LookupsSeeLinksEitherWholeOrAbsentWhileTheyChange)
{
    TestDevice device(driver_, u"\\Device\\ConcurrencyTarget");
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    // Half the threads make and delete links of their own; the others open
    // through one link that keeps coming and going.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::u16string own = u"\\GLOBAL??\\ConcurrencyLink" + FromUtf8(std::to_string(t));
            std::u16string shared = u"\\GLOBAL??\\ConcurrencyShared";
            std::u16string target = u"\\Device\\ConcurrencyTarget";
            UNICODE_STRING targetName = Unicode(target);
            Process process(security::System());
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    // Thread 0 alone toggles the shared link, and the other even threads each use
                    // their own name. No name has two makers, so every create and delete has to
                    // succeed.
                    UNICODE_STRING link = Unicode(t == 0 ? shared : own);
                    NTSTATUS created = IoCreateSymbolicLink(&link, &targetName);
                    NTSTATUS deleted = IoDeleteSymbolicLink(&link);
                    if (!NT_SUCCESS(created) || !NT_SUCCESS(deleted)) {
                        unexpected++;
                    }
                } else {
                    Handle handle = 0;
                    NTSTATUS status = process.Open(u"\\??\\ConcurrencyShared", GENERIC_READ, &handle);
                    if (NT_SUCCESS(status)) {
                        process.Close(handle);
                    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
                        unexpected++;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    // Every create was paired with a delete, so no link of this test may remain. Searching
    // backwards from position 0 makes rfind a prefix test.
    for (const std::u16string& name : ob::ListDirectory(u"\\GLOBAL??")) {
        EXPECT_EQ(name.rfind(u"Concurrency", 0), std::u16string::npos) << ToUtf8(name);
    }
}

}  // namespace
}  // namespace host::test
