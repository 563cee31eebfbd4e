// Concurrency of raw volumes: first opens racing to mount, transfers through
// one volume from many threads, and locks racing opens. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "zw.h"
#include "memory_disk.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// Sets many threads against one raw volume on a memory disk. In the first test sixteen threads
// open the disk at the same moment, compare which volume device they reached, and each write and
// read back a block of their own. In the second, clients open and close the disk while a kernel
// handle locks and unlocks it. Threads report through atomic counters, and the main thread joins
// them before it checks the totals.
constexpr int kThreads = 16;
constexpr ULONG kBlock = 512;
constexpr char16_t kDiskName[] = u"\\Device\\RawConcurrentDisk";

class RawVolumeConcurrency : public ::testing::Test {
protected:
    TestDriver driver_{u"RawConcurrencyTest"};
    // One block for each thread: 16 times 512 is 8192 bytes, so thread 15 uses bytes 7680 to 8191,
    // right up to the end of the disk.
    MemoryDisk disk_{driver_, kDiskName, DO_DIRECT_IO, kThreads* kBlock};
};

TEST_F(RawVolumeConcurrency, FirstOpensRacingEachOtherMountOneVolumeThatServesThemAll)
{
    std::latch start(kThreads);
    // Sized before the threads start and never resized; each thread touches only its own element,
    // so the vectors need no lock.
    std::vector<HANDLE> handles(kThreads);
    std::vector<PDEVICE_OBJECT> related(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::u16string path = kDiskName;
            UNICODE_STRING name = Unicode(path);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
            IO_STATUS_BLOCK ioStatus{};
            // Everything the open needs is prepared before this point. No thread passes until all
            // sixteen have arrived, so the opens come as close together as possible.
            start.arrive_and_wait();
            if (!NT_SUCCESS(ZwCreateFile(&handles[t], GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes,
                                         &ioStatus, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
                failures++;
                return;
            }
            PVOID object = nullptr;
            if (!NT_SUCCESS(ObReferenceObjectByHandle(handles[t], 0, nullptr, KernelMode, &object, nullptr))) {
                failures++;
                return;
            }
            // For a file on a mounted volume this is the volume's device, not the disk's. Equal
            // pointers in all threads mean that a single mount took place.
            related[t] = IoGetRelatedDeviceObject(static_cast<PFILE_OBJECT>(object));
            // The open handle still holds the file, so the volume stays mounted and the pointer
            // can be compared after the join.
            ObDereferenceObject(object);

            // The pattern is t + 1, so thread 0 writes ones and its data cannot be mistaken for
            // the zeros the disk starts with.
            std::vector<unsigned char> out(kBlock, static_cast<unsigned char>(t + 1));
            std::vector<unsigned char> in(kBlock);
            for (int round = 0; round < 50; ++round) {
                LARGE_INTEGER offset;
                // Blocks do not overlap, so a mismatch means that a transfer was lost or went to
                // the wrong place, not that another thread wrote there.
                offset.QuadPart = static_cast<LONGLONG>(t) * kBlock;
                if (!NT_SUCCESS(ZwWriteFile(handles[t], nullptr, nullptr, nullptr, &ioStatus, out.data(), kBlock,
                                            &offset, nullptr)) ||
                    !NT_SUCCESS(ZwReadFile(handles[t], nullptr, nullptr, nullptr, &ioStatus, in.data(), kBlock, &offset,
                                           nullptr)) ||
                    in != out) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<PDEVICE_OBJECT> volumes(related.begin(), related.end());
    EXPECT_EQ(volumes.size(), 1u);
    EXPECT_EQ(*volumes.begin(), disk_.object()->Vpb->DeviceObject);
    // Every open file holds one reference to the volume, and no handle has been closed yet.
    // Closing them all must bring the count to zero.
    EXPECT_EQ(disk_.object()->Vpb->ReferenceCount, static_cast<ULONG>(kThreads));
    for (HANDLE handle : handles) {
        EXPECT_NT_SUCCESS(ZwClose(handle));
    }
    EXPECT_EQ(disk_.object()->Vpb->ReferenceCount, 0u);
}

// Clients keep opening and closing the disk while a kernel handle keeps
// locking and unlocking it: no client ever holds a handle while the lock is
// held, whichever of the two came first.
TEST_F(RawVolumeConcurrency, ALockIsNeverHeldTogetherWithAnotherOpen)
{
    std::u16string path = kDiskName;
    UNICODE_STRING name = Unicode(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    HANDLE locker = nullptr;
    ASSERT_NT_SUCCESS(ZwCreateFile(&locker, GENERIC_READ | SYNCHRONIZE, &attributes, &ioStatus, nullptr, 0,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                                   0));
    // Each request is sent on the locker's handle, the one open that may exist while the volume is
    // locked.
    auto control = [&](ULONG code) {
        IO_STATUS_BLOCK status{};
        return ZwFsControlFile(locker, nullptr, nullptr, nullptr, &status, code, nullptr, 0, nullptr, 0);
    };

    // Set only between a granted lock and its unlock.
    std::atomic<bool> locked{false};
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::atomic<int> clientOpens{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            Process client(security::System());
            while (!stop.load()) {
                Handle handle = 0;
                if (NT_SUCCESS(client.Open(kDiskName, GENERIC_READ, &handle))) {
                    clientOpens++;
                    // Tested between the client's open and its close: if the flag is set here, a
                    // client handle and the lock exist together.
                    if (locked.load()) {
                        violations++;
                    }
                    client.Close(handle);
                }
                std::this_thread::yield();
            }
        });
    }
    // Until the clients have opened often enough to have met the lock: on a
    // loaded machine they may not have run at all by the 2000th attempt.
    for (int attempt = 0; attempt < 2000 || clientOpens.load() < 100; ++attempt) {
        // A refused lock is normal, as a client may have the disk open at that moment; the loop
        // just tries again.
        if (NT_SUCCESS(control(FSCTL_LOCK_VOLUME))) {
            locked.store(true);
            std::this_thread::yield();
            // Cleared before the unlock. The other way round, a client let in by the unlock could
            // still read true and count a violation that never happened.
            locked.store(false);
            ASSERT_NT_SUCCESS(control(FSCTL_UNLOCK_VOLUME));
        }
    }
    stop.store(true);
    for (std::thread& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(violations.load(), 0);
    // Guards against an empty success: with no client opens, zero violations would prove nothing.
    EXPECT_GT(clientOpens.load(), 0);
    // With the clients gone the lock is granted at once.
    EXPECT_NT_SUCCESS(control(FSCTL_LOCK_VOLUME));
    EXPECT_NT_SUCCESS(ZwClose(locker));
}

}  // namespace
}  // namespace host::test
