// Crash consistency: a real daemon process serves a client that writes 4 KiB
// and 1 MiB blocks of known content and records each write the daemon
// acknowledges; the daemon is killed with SIGKILL at a moment chosen by the
// round's seed, possibly with a write in flight. The image file is then
// checked with an independent decryption (libcrypto directly, by the image
// format's IV rule): every block holds its last acknowledged write, or, in
// the write that was in flight, that write's content; no block is torn; and
// blocks never written are unchanged. A new daemon then starts over the
// stale socket and mounts the image again.
//
// Both cache modes of the daemon: `none` (the image opened with O_DIRECT)
// and `writeback` (through the host's page cache). Every few writes the
// client flushes, and the flush must succeed; in either mode a write is in
// the image file once acknowledged, so that nothing acknowledged before a
// flush, or after it, is lost when the daemon dies.
//
// MAROVEL_CRASH_ROUNDS sets the number of rounds (20 by default) and
// MAROVEL_CRASH_SEED the first round's seed.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "cli/backend/daemon_backend.h"
#include "control/marovel_public.h"
#include "host/rtl/utf16.h"
#include "tests/cli/cli_process.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kDiskBlocks = 1024;  // 4 MiB
constexpr size_t kLargeBlocks = 256;  // a 1 MiB write

unsigned EnvNumber(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// The content of block `block` as write `id` writes it: every 8 bytes say
// who wrote them and where, so a misplaced or mixed block shows.
void FillBlock(uint8_t* out, uint32_t id, uint32_t block)
{
    for (size_t i = 0; i < kBlock; i += 8) {
        uint32_t words[2] = {id, block ^ static_cast<uint32_t>(i << 16)};
        std::memcpy(out + i, words, 8);
    }
}

// AES-128-CBC of one block under the image format's IV rule: the IV is the
// seed XOR the block's disk offset, as 8 little-endian bytes, twice.
std::vector<uint8_t> DecryptBlock(const uint8_t key[16], const uint8_t seed[16], uint64_t offset, const uint8_t* cipher)
{
    uint8_t iv[16];
    for (int i = 0; i < 16; i++) {
        iv[i] = static_cast<uint8_t>(seed[i] ^ static_cast<uint8_t>(offset >> (8 * (i % 8))));
    }
    std::vector<uint8_t> plain(kBlock);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int produced = 0;
    EVP_DecryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptUpdate(context, plain.data(), &produced, cipher, static_cast<int>(kBlock));
    EVP_CIPHER_CTX_free(context);
    return plain;
}

struct Write {
    uint32_t id = 0;
    uint32_t firstBlock = 0;
    uint32_t blocks = 0;
};

class CrashConsistency : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/marovel-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        socket_ = folder_ + "/daemon.sock";
    }
    void TearDown() override
    {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    void RunRound(unsigned seed, bool encrypted);
    std::vector<std::string> DaemonArguments() const { return {"--cache", GetParam()}; }

    std::string folder_;
    std::string socket_;
    std::unique_ptr<Daemon> daemon_;
    unsigned writesAcknowledged_ = 0;
    unsigned killedInFlight_ = 0;
    unsigned flushes_ = 0;
};

std::u16string NtPathOf(const std::string& hostPath)
{
    std::u16string path = u"\\??\\C:";
    for (char16_t c : host::FromUtf8(hostPath)) {
        path.push_back(c == u'/' ? u'\\' : c);
    }
    return path;
}

void CrashConsistency::RunRound(unsigned seed, bool encrypted)
{
    std::mt19937 random(seed);
    const std::string image = folder_ + "/round" + std::to_string(seed) + ".img";
    // The initial image: random bytes, so that "unchanged" means something
    // on an encrypted disk as well.
    std::vector<uint8_t> initial(kDiskBlocks * kBlock);
    for (auto& byte : initial) {
        byte = static_cast<uint8_t>(random());
    }
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(initial.data()), static_cast<std::streamsize>(initial.size()));
    }
    uint8_t key[16], ivSeed[16];
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<uint8_t>(random());
        ivSeed[i] = static_cast<uint8_t>(random());
    }

    daemon_ = std::make_unique<Daemon>(folder_, DaemonArguments(), socket_);
    auto client = std::make_unique<backend::DaemonBackend>(socket_);
    backend::Handle control = 0;
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    MAROVEL_DRIVE_MOUNT_REQUEST mount{};
    mount.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
    mount.DriveLetter = u'K';
    std::u16string path = NtPathOf(image);
    std::memcpy(mount.ImagePath, path.data(), path.size() * sizeof(char16_t));
    if (encrypted) {
        mount.Encryption.Encrypted = 1;
        std::memcpy(mount.Encryption.AesKey, key, 16);
        std::memcpy(mount.Encryption.IvSeed, ivSeed, 16);
    }
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(
        client->DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &mount, sizeof(mount), nullptr, 0, &information));
    backend::Handle disk = 0;
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\K:", GENERIC_READ | GENERIC_WRITE, &disk));

    // The killer waits for the round's number of acknowledged writes, then
    // kills at once: the writer has usually sent its next write by then.
    const unsigned killAfter = random() % 24;
    std::mutex mutex;
    std::condition_variable changed;
    unsigned acknowledged = 0;
    bool writerGone = false;
    std::thread killer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return acknowledged >= killAfter || writerGone; });
        kill(daemon_->pid(), SIGKILL);
    });
    // A failed assertion below returns early: the killer still ends.
    struct JoinKiller {
        std::thread& thread;
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& gone;
        ~JoinKiller()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                gone = true;
            }
            changed.notify_all();
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joinKiller{killer, mutex, changed, writerGone};

    std::vector<uint32_t> last(kDiskBlocks, 0);  // 0: never acknowledged
    Write inFlight;                              // blocks 0: none
    std::vector<uint8_t> data(kLargeBlocks * kBlock);
    for (uint32_t id = 1;; id++) {
        uint32_t blocks = random() % 4 == 0 ? kLargeBlocks : 1;
        uint32_t first = random() % (kDiskBlocks - blocks + 1);
        for (uint32_t b = 0; b < blocks; b++) {
            FillBlock(data.data() + b * kBlock, id + seed * 1000, first + b);
        }
        inFlight = Write{id + seed * 1000, first, blocks};
        NTSTATUS status;
        try {
            status = client->Write(disk, uint64_t{first} * kBlock, data.data(), blocks * kBlock, &information);
        } catch (const backend::TransportError&) {
            break;  // the daemon is gone; this write was never acknowledged
        }
        ASSERT_NT_SUCCESS(status);
        ASSERT_EQ(information, blocks * kBlock);
        for (uint32_t b = 0; b < blocks; b++) {
            last[first + b] = id + seed * 1000;
        }
        inFlight = Write{};
        if (id % 5 == 0) {
            try {
                status = client->Flush(disk);
            } catch (const backend::TransportError&) {
                break;  // the daemon is gone; the write before was acknowledged
            }
            ASSERT_NT_SUCCESS(status) << "a flush in cache mode " << GetParam();
            flushes_++;
        }
        std::lock_guard<std::mutex> lock(mutex);
        acknowledged++;
        writesAcknowledged_++;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        writerGone = true;
    }
    changed.notify_all();
    killer.join();
    daemon_->Kill();
    client.reset();
    killedInFlight_ += inFlight.blocks > 0;

    // The image, block by block, against what was acknowledged.
    std::vector<uint8_t> file(kDiskBlocks * kBlock);
    {
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
        ASSERT_EQ(static_cast<size_t>(in.gcount()), file.size());
    }
    std::vector<uint8_t> expected(kBlock);
    for (uint32_t block = 0; block < kDiskBlocks; block++) {
        const uint8_t* stored = file.data() + block * kBlock;
        std::vector<uint8_t> plain = encrypted ? DecryptBlock(key, ivSeed, uint64_t{block} * kBlock, stored)
                                               : std::vector<uint8_t>(stored, stored + kBlock);
        bool matches;
        if (last[block] == 0) {
            matches = std::memcmp(stored, initial.data() + block * kBlock, kBlock) == 0;
        } else {
            FillBlock(expected.data(), last[block], block);
            matches = plain == expected;
        }
        if (!matches && block >= inFlight.firstBlock && block < inFlight.firstBlock + inFlight.blocks) {
            FillBlock(expected.data(), inFlight.id, block);
            matches = plain == expected;
        }
        ASSERT_TRUE(matches) << "cache " << GetParam() << ", seed " << seed << (encrypted ? ", encrypted" : ", plain")
                             << ": block " << block
                             << (last[block] == 0 ? " was never written and changed"
                                                  : " lost its acknowledged write or is torn");
    }

    // A new daemon over the stale socket serves the image again.
    daemon_ = std::make_unique<Daemon>(folder_, DaemonArguments(), socket_);
    client = std::make_unique<backend::DaemonBackend>(socket_);
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    ASSERT_NT_SUCCESS(
        client->DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &mount, sizeof(mount), nullptr, 0, &information));
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\K:", GENERIC_READ, &disk));
    for (uint32_t block = 0; block < kDiskBlocks; block += 97) {
        if (last[block] == 0) {
            continue;
        }
        std::vector<uint8_t> read(kBlock);
        ASSERT_NT_SUCCESS(client->Read(disk, uint64_t{block} * kBlock, read.data(), kBlock, &information));
        FillBlock(expected.data(), last[block], block);
        EXPECT_TRUE(read == expected || (block >= inFlight.firstBlock && block < inFlight.firstBlock + inFlight.blocks))
            << "seed " << seed << ": block " << block << " reads other bytes after the restart";
    }
    ASSERT_NT_SUCCESS(client->Close(disk));
    client.reset();
    std::string log;
    EXPECT_EQ(daemon_->Terminate(&log), 0) << log;  // its shutdown unmounts the disk
    std::filesystem::remove(image);
}

TEST_P(CrashConsistency, AKilledDaemonLosesNoAcknowledgedWriteAndTearsNoBlock)
{
    if (kSanitizer != nullptr) {
        GTEST_SKIP() << "the crash rounds run once, in the plain build; this build has the " << kSanitizer
                     << " sanitizer";
    }
    const unsigned rounds = EnvNumber("MAROVEL_CRASH_ROUNDS", 20);
    const unsigned firstSeed = EnvNumber("MAROVEL_CRASH_SEED", 1);
    for (unsigned round = 0; round < rounds; round++) {
        ASSERT_NO_FATAL_FAILURE(RunRound(firstSeed + round, round % 2 == 1));
    }
    std::printf(
        "crash consistency, cache %s: %u rounds (seeds %u..%u), %u acknowledged writes, %u flushes, %u kills with a "
        "write in flight\n",
        GetParam(), rounds, firstSeed, firstSeed + rounds - 1, writesAcknowledged_, flushes_, killedInFlight_);
}

INSTANTIATE_TEST_SUITE_P(CacheModes, CrashConsistency, ::testing::Values("none", "writeback"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace marovel::test
