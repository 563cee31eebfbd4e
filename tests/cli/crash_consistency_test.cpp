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
// Both cache modes on one daemon, each round: one disk mounted with cache
// `none` (its image opened with O_DIRECT, as the kernel reports the daemon's
// descriptor) and one with `writeback` (through the host's page cache), the
// writes spread over both, one plain and one encrypted. Every few writes
// the client flushes both, and the flushes must succeed; in either mode a
// write is in the image file once acknowledged, so that nothing
// acknowledged before a flush, or after it, is lost when the daemon dies.
// Each round's daemon has the other default (`--cache`), which neither
// mount takes.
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
#include <optional>
#include <random>
#include <thread>

#include "cli/backend/daemon_backend.h"
#include "control/marovel_public.h"
#include "host/rtl/utf16.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/end_to_end_support.h"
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
    size_t disk = 0;
    uint32_t id = 0;
    uint32_t firstBlock = 0;
    uint32_t blocks = 0;
};

// One of a round's disks: its image as it started, its key, and the last
// acknowledged write of each block.
struct RoundDisk {
    const char* cache = "";  // "none" or "writeback"
    protocol::CacheMode mode = protocol::CacheMode::Default;
    char16_t letter = 0;
    bool encrypted = false;
    std::string image;
    std::vector<uint8_t> initial;
    uint8_t key[16] = {};
    uint8_t ivSeed[16] = {};
    MAROVEL_DRIVE_MOUNT_REQUEST mount{};
    backend::Handle handle = 0;
    std::vector<uint32_t> last;  // 0: never acknowledged
};

class CrashConsistency : public ::testing::Test {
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

    void RunRound(unsigned seed);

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

void CrashConsistency::RunRound(unsigned seed)
{
    std::mt19937 random(seed);
    RoundDisk disks[2];
    disks[0].cache = "none";
    disks[0].mode = protocol::CacheMode::None;
    disks[0].letter = u'K';
    disks[1].cache = "writeback";
    disks[1].mode = protocol::CacheMode::Writeback;
    disks[1].letter = u'L';
    for (size_t d = 0; d < std::size(disks); d++) {
        RoundDisk& disk = disks[d];
        disk.encrypted = (seed + d) % 2 == 1;
        disk.image = folder_ + "/round" + std::to_string(seed) + "-" + disk.cache + ".img";
        // The initial image: random bytes, so that "unchanged" means
        // something on an encrypted disk as well.
        disk.initial.resize(kDiskBlocks * kBlock);
        for (auto& byte : disk.initial) {
            byte = static_cast<uint8_t>(random());
        }
        std::ofstream out(disk.image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk.initial.data()),
                  static_cast<std::streamsize>(disk.initial.size()));
        for (int i = 0; i < 16; i++) {
            disk.key[i] = static_cast<uint8_t>(random());
            disk.ivSeed[i] = static_cast<uint8_t>(random());
        }
        disk.mount.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
        disk.mount.DriveLetter = disk.letter;
        std::u16string path = NtPathOf(disk.image);
        std::memcpy(disk.mount.ImagePath, path.data(), path.size() * sizeof(char16_t));
        if (disk.encrypted) {
            disk.mount.Encryption.Encrypted = 1;
            std::memcpy(disk.mount.Encryption.AesKey, disk.key, 16);
            std::memcpy(disk.mount.Encryption.IvSeed, disk.ivSeed, 16);
        }
        disk.last.assign(kDiskBlocks, 0);
    }

    // The daemon's own default is the mode of neither disk in turn, so that
    // a mount that fell back to it would show.
    const std::vector<std::string> daemonArguments = {"--cache", seed % 2 == 0 ? "none" : "writeback"};
    daemon_ = std::make_unique<Daemon>(folder_, daemonArguments, socket_);
    auto client = std::make_unique<backend::DaemonBackend>(socket_);
    backend::Handle control = 0;
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    ULONG_PTR information = 0;
    for (RoundDisk& disk : disks) {
        ASSERT_NT_SUCCESS(client->MountControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &disk.mount, sizeof(disk.mount),
                                               nullptr, 0, &information, disk.mode, protocol::KeySource::Unknown));
        const std::u16string device = std::u16string(u"\\\\.\\") + disk.letter + u":";
        ASSERT_NT_SUCCESS(client->Open(device, GENERIC_READ | GENERIC_WRITE, &disk.handle));
        // The image's descriptor in the daemon, from outside; the test's
        // folder is on a file system that takes O_DIRECT (else `none`
        // falls back to the page cache, which is checked no further).
        std::optional<bool> direct = DaemonOpensDirect(daemon_->pid(), disk.image);
        ASSERT_TRUE(direct.has_value()) << disk.cache << ": the daemon holds no descriptor on " << disk.image;
        if (disk.mode == protocol::CacheMode::Writeback || DirectIoWorksIn(folder_)) {
            EXPECT_EQ(disk.mode == protocol::CacheMode::None, *direct) << disk.cache << " in round " << seed;
        }
    }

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

    Write inFlight;  // blocks 0: none
    std::vector<uint8_t> data(kLargeBlocks * kBlock);
    for (uint32_t id = 1;; id++) {
        RoundDisk& disk = disks[random() % std::size(disks)];
        uint32_t blocks = random() % 4 == 0 ? kLargeBlocks : 1;
        uint32_t first = random() % (kDiskBlocks - blocks + 1);
        for (uint32_t b = 0; b < blocks; b++) {
            FillBlock(data.data() + b * kBlock, id + seed * 1000, first + b);
        }
        inFlight = Write{static_cast<size_t>(&disk - disks), id + seed * 1000, first, blocks};
        NTSTATUS status;
        try {
            status = client->Write(disk.handle, uint64_t{first} * kBlock, data.data(), blocks * kBlock, &information);
        } catch (const backend::TransportError&) {
            break;  // the daemon is gone; this write was never acknowledged
        }
        ASSERT_NT_SUCCESS(status);
        ASSERT_EQ(information, blocks * kBlock);
        for (uint32_t b = 0; b < blocks; b++) {
            disk.last[first + b] = id + seed * 1000;
        }
        inFlight = Write{};
        if (id % 5 == 0) {
            bool gone = false;
            for (RoundDisk& flushed : disks) {
                try {
                    status = client->Flush(flushed.handle);
                } catch (const backend::TransportError&) {
                    gone = true;  // the daemon is gone; the writes before were acknowledged
                    break;
                }
                ASSERT_NT_SUCCESS(status) << "a flush of the disk in cache mode " << flushed.cache;
                flushes_++;
            }
            if (gone) {
                break;
            }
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

    // Each image, block by block, against what was acknowledged.
    std::vector<uint8_t> expected(kBlock);
    for (size_t d = 0; d < std::size(disks); d++) {
        const RoundDisk& disk = disks[d];
        std::vector<uint8_t> file(kDiskBlocks * kBlock);
        {
            std::ifstream in(disk.image, std::ios::binary);
            in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
            ASSERT_EQ(static_cast<size_t>(in.gcount()), file.size());
        }
        const bool hadInFlight = inFlight.blocks > 0 && inFlight.disk == d;
        for (uint32_t block = 0; block < kDiskBlocks; block++) {
            const uint8_t* stored = file.data() + block * kBlock;
            std::vector<uint8_t> plain = disk.encrypted
                                             ? DecryptBlock(disk.key, disk.ivSeed, uint64_t{block} * kBlock, stored)
                                             : std::vector<uint8_t>(stored, stored + kBlock);
            bool matches;
            if (disk.last[block] == 0) {
                matches = std::memcmp(stored, disk.initial.data() + block * kBlock, kBlock) == 0;
            } else {
                FillBlock(expected.data(), disk.last[block], block);
                matches = plain == expected;
            }
            if (!matches && hadInFlight && block >= inFlight.firstBlock &&
                block < inFlight.firstBlock + inFlight.blocks) {
                FillBlock(expected.data(), inFlight.id, block);
                matches = plain == expected;
            }
            ASSERT_TRUE(matches) << "cache " << disk.cache << ", seed " << seed
                                 << (disk.encrypted ? ", encrypted" : ", plain") << ": block " << block
                                 << (disk.last[block] == 0 ? " was never written and changed"
                                                           : " lost its acknowledged write or is torn");
        }
    }

    // A new daemon over the stale socket serves the images again.
    daemon_ = std::make_unique<Daemon>(folder_, daemonArguments, socket_);
    client = std::make_unique<backend::DaemonBackend>(socket_);
    ASSERT_NT_SUCCESS(client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    for (size_t d = 0; d < std::size(disks); d++) {
        RoundDisk& disk = disks[d];
        ASSERT_NT_SUCCESS(client->MountControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &disk.mount, sizeof(disk.mount),
                                               nullptr, 0, &information, disk.mode, protocol::KeySource::Unknown));
        const std::u16string device = std::u16string(u"\\\\.\\") + disk.letter + u":";
        backend::Handle handle = 0;
        ASSERT_NT_SUCCESS(client->Open(device, GENERIC_READ, &handle));
        for (uint32_t block = 0; block < kDiskBlocks; block += 97) {
            if (disk.last[block] == 0) {
                continue;
            }
            std::vector<uint8_t> read(kBlock);
            ASSERT_NT_SUCCESS(client->Read(handle, uint64_t{block} * kBlock, read.data(), kBlock, &information));
            FillBlock(expected.data(), disk.last[block], block);
            const bool wasInFlight = inFlight.blocks > 0 && inFlight.disk == d && block >= inFlight.firstBlock &&
                                     block < inFlight.firstBlock + inFlight.blocks;
            EXPECT_TRUE(read == expected || wasInFlight) << "cache " << disk.cache << ", seed " << seed << ": block "
                                                         << block << " reads other bytes after the restart";
        }
        ASSERT_NT_SUCCESS(client->Close(handle));
    }
    client.reset();
    std::string log;
    EXPECT_EQ(daemon_->Terminate(&log), 0) << log;  // its shutdown unmounts the disks
    for (const RoundDisk& disk : disks) {
        std::filesystem::remove(disk.image);
    }
}

TEST_F(CrashConsistency, AKilledDaemonLosesNoAcknowledgedWriteAndTearsNoBlockInEitherCacheMode)
{
    if (kSanitizer != nullptr) {
        GTEST_SKIP() << "the crash rounds run once, in the plain build; this build has the " << kSanitizer
                     << " sanitizer";
    }
    const unsigned rounds = EnvNumber("MAROVEL_CRASH_ROUNDS", 20);
    const unsigned firstSeed = EnvNumber("MAROVEL_CRASH_SEED", 1);
    for (unsigned round = 0; round < rounds; round++) {
        ASSERT_NO_FATAL_FAILURE(RunRound(firstSeed + round));
    }
    std::printf(
        "crash consistency, a disk in cache none and one in writeback on each daemon: %u rounds (seeds %u..%u), %u "
        "acknowledged writes, %u flushes, %u kills with a write in flight\n",
        rounds, firstSeed, firstSeed + rounds - 1, writesAcknowledged_, flushes_, killedInFlight_);
}

}  // namespace
}  // namespace marovel::test
