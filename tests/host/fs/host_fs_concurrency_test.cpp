// The host file system under threads: share access decided atomically
// between openers racing for one file, and transfers on one file from many
// threads landing where each asked.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "host/fs/fs_accounting.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsConcurrency = HostFsTest;

// Each open allows no sharing, so at most one handle may exist at a time. The threads only update
// atomic counters, and the main thread checks them after joining.
TEST_F(HostFsConcurrency, ExclusiveOpenersRacingForOneFileNeverHoldItTogether)
{
    MakeFile("contended", "x");
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> admitted{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                HANDLE handle = nullptr;
                NTSTATUS status = Open(u"contended", GENERIC_READ | GENERIC_WRITE, 0, &handle);
                // Losing the race is an expected result, so the round is skipped without a retry
                // and not counted as an error.
                if (status == STATUS_SHARING_VIOLATION) {
                    continue;
                }
                if (!NT_SUCCESS(status)) {
                    ++unexpected;
                    continue;
                }
                // The increment returns the new count, so anything but 1 means that another thread
                // held the file at the same moment.
                if (++holders != 1) {
                    ++overlaps;
                }
                ++admitted;
                // The count must drop before the handle closes. The other way round, another
                // thread could open the file between the two steps and be counted as an overlap
                // that never happened.
                --holders;
                if (!NT_SUCCESS(ZwClose(handle))) {
                    ++unexpected;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, unexpected.load());
    // Without an admitted opener the overlap check would pass without having tested anything.
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(0u, host::fs::OpenFileCount());
}

TEST_F(HostFsConcurrency, WritersOnTheirOwnHandlesLandAtTheirOwnOffsets)
{
    constexpr int kThreads = 8;
    constexpr ULONG kBlock = 4096;
    MakeFile("blocks", "");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HANDLE handle = nullptr;
            if (!NT_SUCCESS(Open(u"blocks", GENERIC_READ | GENERIC_WRITE, kShareAll, &handle,
                                 kSync | FILE_NO_INTERMEDIATE_BUFFERING))) {
                ++failures;
                return;
            }
            // Unbuffered transfers need aligned memory as well as suitable offsets and lengths,
            // hence this buffer type and the 4096-byte block.
            AlignedBuffer block(kBlock), back(kBlock);
            for (int round = 0; round < 20; ++round) {
                std::memset(block.data(), 'a' + t, kBlock);
                // Each thread owns one block: thread 3 writes 'd' at offset 12288. The blocks
                // never overlap, so each thread must read back exactly what it wrote, whatever the
                // others do.
                LONGLONG offset = static_cast<LONGLONG>(t) * kBlock;
                ULONG_PTR count = 0;
                if (!NT_SUCCESS(Write(handle, &offset, block.data(), kBlock, &count)) || count != kBlock ||
                    !NT_SUCCESS(Read(handle, &offset, back.data(), kBlock, &count)) || count != kBlock ||
                    std::memcmp(block.data(), back.data(), kBlock) != 0) {
                    ++failures;
                }
            }
            if (!NT_SUCCESS(ZwClose(handle))) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    std::string content = HostContent("blocks");
    // The size check is fatal because substr below throws when its start lies past the end. Eight
    // blocks of 4096 make 32768 bytes.
    ASSERT_EQ(static_cast<size_t>(kThreads) * kBlock, content.size());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(std::string(kBlock, static_cast<char>('a' + t)), content.substr(t * kBlock, kBlock));
    }
}

}  // namespace
}  // namespace host::test
