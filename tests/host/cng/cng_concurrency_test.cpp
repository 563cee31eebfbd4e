// One key used by several threads at once, as disks that share nothing but
// the host's cipher would use theirs: every thread gets the answer a lone
// caller gets.
#include <thread>

#include "tests/host/cng/cng_fixture.h"

namespace host::test {
namespace {

using SymmetricKeyConcurrency = CngTest;

// Shares the fixture's single key among threads that encrypt and decrypt the same 4096 bytes, each
// under its own IV. A single-threaded pass first records the right ciphertext for each IV, then
// the threads compare their results with it and count mismatches, which are checked after the
// joins.
TEST_F(SymmetricKeyConcurrency, ThreadsSharingAKeyEachGetTheirOwnChain)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    Bytes plaintext(4096);
    for (size_t i = 0; i < plaintext.size(); ++i) {
        plaintext[i] = static_cast<UCHAR>(i * 7);
    }
    std::vector<Bytes> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The IV is the thread number repeated, so every thread expects a different ciphertext and
        // a chain mixed with another thread's shows up.
        Bytes iv(16, static_cast<UCHAR>(t));
        expected[t] = Encrypt(plaintext, iv);
    }

    // Each thread touches only its own element, so the counters need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Bytes iv(16, static_cast<UCHAR>(t)), cipher(plaintext.size()), back(plaintext.size());
                ULONG result = 0;
                if (!NT_SUCCESS(BCryptEncrypt(key_, plaintext.data(), (ULONG)plaintext.size(), nullptr, iv.data(), 16,
                                              cipher.data(), (ULONG)cipher.size(), &result, 0)) ||
                    cipher != expected[t]) {
                    ++mismatches[t];
                }
                // Encryption advanced the IV, so decryption needs the starting value again.
                iv.assign(16, static_cast<UCHAR>(t));
                if (!NT_SUCCESS(BCryptDecrypt(key_, cipher.data(), (ULONG)cipher.size(), nullptr, iv.data(), 16,
                                              back.data(), (ULONG)back.size(), &result, 0)) ||
                    back != plaintext) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads, 0), mismatches);
}

}  // namespace
}  // namespace host::test
