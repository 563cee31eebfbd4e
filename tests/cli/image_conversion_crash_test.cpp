// image reencrypt, encrypt and decrypt cut off by SIGKILL at many points
// (the command's test hook kills it just before its N-th write to the image
// or the journal, N random per round), resumed by running the command again,
// sometimes cut off once more while resuming. Every block of the result is
// then checked with the openssl command, which decrypts each 4096-byte block
// by itself (AES-128-CBC, IV = seed XOR the block's offset, no padding): an
// independent reading of the on-disk format. While cut off, the image does
// not mount and says how to resume.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kBlocks = 8;  // a 32 KiB disk: many steps with chunks of 1 to 3 blocks
constexpr int kRounds = 20;
const char* const kOpenssl = "/usr/bin/openssl";

class ImageConversionCrash : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (access(kOpenssl, X_OK) != 0) {
            GTEST_SKIP() << "needs the openssl command for the independent decryption";
        }
        WriteFile("pw", {'p', 'w', '\n'}, 0600);
        // A header backup for the restore that a cut-off image must refuse.
        ASSERT_EQ(0, Marovel({"image", "create", Path("spare.img"), "--size", "32K", "--encrypt", "--kdf-log2n", "10",
                              "--passphrase-file", Path("pw")})
                         .exitCode);
        ASSERT_EQ(0, Marovel({"image", "header", "backup", Path("spare.img"), Path("any.header")}).exitCode);
    }

    // The command with the kill hook; the exit code, -1 when the hook fired.
    int RunCut(std::vector<std::string> arguments, long killAt)
    {
        Invocation invocation = Command(std::move(arguments));
        if (killAt > 0) {
            invocation.environment.push_back({"MAROVEL_TEST_KILL_AT_WRITE", std::to_string(killAt)});
        }
        CommandResult result = RunMarovel(invocation, folder_);
        if (result.exitCode > 0) {
            ADD_FAILURE() << result.Describe();
        }
        return result.exitCode;
    }

    image::ImageKey KeyOf(const std::string& name)
    {
        image::ImageProbe probe = image::ProbeImage(Path(name));
        EXPECT_TRUE(probe.headerV2) << probe.problem;
        EXPECT_EQ(0u, probe.State());
        image::ImageKey key;
        image::SlotSecret secret{image::SlotKind::Passphrase, image::SecretBytes("pw", 2)};
        EXPECT_EQ(image::UnlockStatus::Unlocked, image::UnlockImage(probe, secret, {}, &key).status);
        return key;
    }

    // One block decrypted by the openssl command.
    std::vector<uint8_t> Openssl(const image::ImageKey& key, uint64_t offset, const uint8_t* cipher)
    {
        uint8_t iv[16];
        const uint8_t* seed = key.ivSeed().data();
        for (int i = 0; i < 16; i++) {
            iv[i] = static_cast<uint8_t>(seed[i] ^ static_cast<uint8_t>(offset >> (8 * (i % 8))));
        }
        Invocation invocation{{"enc", "-d", "-aes-128-cbc", "-nopad", "-K", HexOf(key.aesKey().data(), 16), "-iv",
                               HexOf(iv, 16)},
                              std::string(reinterpret_cast<const char*>(cipher), kBlock),
                              std::nullopt,
                              {}};
        CommandResult result = RunProgram(kOpenssl, invocation, folder_);
        EXPECT_EQ(0, result.exitCode) << result.Describe();
        return std::vector<uint8_t>(result.out.begin(), result.out.end());
    }

    // Every block of an encrypted image, as openssl reads it: the data at
    // 4096 under the image's own header, or at 0 under a detached one.
    std::vector<uint8_t> OpensslDisk(const std::string& name, const std::string& headerFile = "")
    {
        image::ImageKey key = KeyOf(headerFile.empty() ? name : headerFile);
        const size_t dataAt = headerFile.empty() ? kBlock : 0;
        std::vector<uint8_t> file = ReadFile(name);
        EXPECT_EQ(dataAt + kBlocks * kBlock, file.size());
        std::vector<uint8_t> disk;
        for (size_t b = 0; b < kBlocks && file.size() >= dataAt + kBlock * (b + 1); ++b) {
            std::vector<uint8_t> plain = Openssl(key, b * kBlock, file.data() + dataAt + kBlock * b);
            disk.insert(disk.end(), plain.begin(), plain.end());
        }
        return disk;
    }

    // An encrypted image holding `plain`, made by the command and filled
    // here under the key its header holds.
    void MakeEncrypted(const std::string& name, std::vector<uint8_t> plain)
    {
        CommandResult created = Marovel({"image", "create", Path(name), "--size", std::to_string(kBlocks * kBlock),
                                         "--encrypt", "--no-fill", "--kdf-log2n", "10", "--passphrase-file",
                                         Path("pw")});
        ASSERT_EQ(0, created.exitCode) << created.Describe();
        image::ImageKey key = KeyOf(name);
        image::BlockCipher(key.aesKey(), key.ivSeed()).Encrypt(0, plain);
        std::vector<uint8_t> file = ReadFile(name);
        std::copy(plain.begin(), plain.end(), file.begin() + kBlock);
        WriteFile(name, file, 0600);
    }

    // A cut-off image refuses to mount, naming the command that resumes it.
    void ExpectMountRefused(const std::string& name, const std::string& command)
    {
        CommandResult mounted = Marovel({"mount", Path(name), "--drive", "E", "--passphrase-file", Path("pw")});
        EXPECT_EQ(3, mounted.exitCode) << mounted.Describe();
        EXPECT_NE(std::string::npos, mounted.err.find("resume it with 'marovel image " + command)) << mounted.err;
    }

    // Runs `arguments` cut at a random write, then resumes (once more cut
    // with a chance of one in three), then to the end.
    void CutAndResume(std::mt19937& random, const std::string& name, const std::string& command,
                      std::vector<std::string> first, std::vector<std::string> resume, bool* refusedMount)
    {
        // Write 1 creates the journal: a kill before it leaves the image as
        // if the command never ran, so the first cut comes later.
        std::uniform_int_distribution<long> point(2, 30);
        long killAt = point(random);
        SCOPED_TRACE("killed at write " + std::to_string(killAt));
        if (RunCut(first, killAt) == -1) {
            if (!*refusedMount && std::filesystem::exists(Path("." + name + ".marovel-journal"))) {
                ExpectMountRefused(name, command);
                *refusedMount = true;
            }
            if (random() % 3 == 0) {
                long again = point(random);
                SCOPED_TRACE("resume killed at write " + std::to_string(again));
                RunCut(resume, again);
            }
            // Unless that resume got to the end before its kill point.
            if (std::filesystem::exists(Path("." + name + ".marovel-journal"))) {
                EXPECT_EQ(0, RunCut(resume, 0));
            }
        }
        EXPECT_FALSE(std::filesystem::exists(Path("." + name + ".marovel-journal"))) << "the journal goes at the end";
    }

    std::vector<std::string> Chunk(std::mt19937& random)
    {
        return {"--chunk-size", std::to_string((1 + random() % 3) * kBlock)};
    }
};

std::vector<uint8_t> Plain(int round)
{
    return Pattern(kBlocks * kBlock, static_cast<uint8_t>(round * 7 + 1));
}

TEST_F(ImageConversionCrash, ReencryptCutOffAnywhereFinishesWithEveryBlockUnderTheNewKey)
{
    std::mt19937 random(2101);
    bool refusedMount = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "re" + std::to_string(round) + ".img";
        MakeEncrypted(name, Plain(round));
        const image::ImageKey before = KeyOf(name);
        const std::vector<uint8_t> oldKey(before.material().bytes().begin(), before.material().bytes().end());
        std::vector<std::string> command = {"image", "reencrypt", Path(name), "--passphrase-file", Path("pw")};
        std::vector<std::string> first = command;
        for (const std::string& word : Chunk(random)) {
            first.push_back(word);
        }
        CutAndResume(random, name, "reencrypt", first, command, &refusedMount);
        image::ImageKey key = KeyOf(name);
        EXPECT_NE(oldKey, std::vector<uint8_t>(key.material().bytes().begin(), key.material().bytes().end()))
            << "a new data key";
        EXPECT_EQ(Plain(round), OpensslDisk(name));
        std::filesystem::remove(Path(name));
    }
    EXPECT_TRUE(refusedMount) << "no round left a cut-off image to try a mount on";
}

TEST_F(ImageConversionCrash, EncryptCutOffAnywhereFinishesWithEveryBlockEncrypted)
{
    std::mt19937 random(2102);
    bool refusedMount = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "en" + std::to_string(round) + ".img";
        WriteFile(name, Plain(round), 0600);
        std::vector<std::string> first = {"image",    "encrypt",     Path(name), "--new-passphrase-file",
                                          Path("pw"), "--kdf-log2n", "10"};
        for (const std::string& word : Chunk(random)) {
            first.push_back(word);
        }
        CutAndResume(random, name, "encrypt", first, {"image", "encrypt", Path(name), "--passphrase-file", Path("pw")},
                     &refusedMount);
        EXPECT_EQ(Plain(round), OpensslDisk(name));
        std::filesystem::remove(Path(name));
    }
    EXPECT_TRUE(refusedMount) << "no round left a cut-off image to try a mount on";
}

TEST_F(ImageConversionCrash, DecryptCutOffAnywhereFinishesWithThePlainDisk)
{
    std::mt19937 random(2103);
    bool refusedMount = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "de" + std::to_string(round) + ".img";
        MakeEncrypted(name, Plain(round));
        const std::vector<uint8_t> before = OpensslDisk(name);
        ASSERT_EQ(Plain(round), before);
        std::vector<std::string> command = {"image", "decrypt", Path(name), "--passphrase-file", Path("pw")};
        std::vector<std::string> first = command;
        for (const std::string& word : Chunk(random)) {
            first.push_back(word);
        }
        CutAndResume(random, name, "decrypt", first, command, &refusedMount);
        EXPECT_EQ(before, ReadFile(name)) << "the image is the plain disk openssl read before, and no more";
        std::filesystem::remove(Path(name));
    }
    EXPECT_TRUE(refusedMount) << "no round left a cut-off image to try a mount on";
}

// With a detached header the data is encrypted where it lies, and the
// header file is made new after the journal: a cut before it leaves no
// header file, one after it a header in progress; either resumes.
TEST_F(ImageConversionCrash, EncryptWithADetachedHeaderCutOffAnywhereFinishesWithEveryBlockEncryptedInPlace)
{
    std::mt19937 random(2104);
    bool refusedMount = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "den" + std::to_string(round) + ".img";
        const std::string header = "den" + std::to_string(round) + ".hdr";
        WriteFile(name, Plain(round), 0600);
        std::vector<std::string> first = {"image",         "encrypt",     Path(name),
                                          "--header-file", Path(header),  "--new-passphrase-file",
                                          Path("pw"),      "--kdf-log2n", "10"};
        for (const std::string& word : Chunk(random)) {
            first.push_back(word);
        }
        CutAndResume(random, name, "encrypt", first,
                     {"image", "encrypt", Path(name), "--header-file", Path(header), "--passphrase-file", Path("pw")},
                     &refusedMount);
        EXPECT_EQ(Plain(round), OpensslDisk(name, header));
        EXPECT_FALSE(image::ProbeImage(Path(name)).hasHeader) << "the image itself stays headerless";
        std::filesystem::remove(Path(name));
        std::filesystem::remove(Path(header));
    }
    EXPECT_TRUE(refusedMount) << "no round left a cut-off image to try a mount on";
}

TEST_F(ImageConversionCrash, DecryptWithADetachedHeaderCutOffAnywhereFinishesWithThePlainDiskAndNoHeaderFile)
{
    std::mt19937 random(2105);
    bool refusedMount = false;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "dde" + std::to_string(round) + ".img";
        const std::string header = "dde" + std::to_string(round) + ".hdr";
        WriteFile(name, Plain(round), 0600);
        ASSERT_EQ(0, RunCut({"image", "encrypt", Path(name), "--header-file", Path(header), "--new-passphrase-file",
                             Path("pw"), "--kdf-log2n", "10"},
                            0));
        ASSERT_EQ(Plain(round), OpensslDisk(name, header));
        std::vector<std::string> command = {"image",      "decrypt",           Path(name), "--header-file",
                                            Path(header), "--passphrase-file", Path("pw")};
        std::vector<std::string> first = command;
        for (const std::string& word : Chunk(random)) {
            first.push_back(word);
        }
        CutAndResume(random, name, "decrypt", first, command, &refusedMount);
        EXPECT_EQ(Plain(round), ReadFile(name)) << "the image is the plain disk again, at its place";
        EXPECT_FALSE(std::filesystem::exists(Path(header))) << "the header file goes with the key it held";
        std::filesystem::remove(Path(name));
    }
    EXPECT_TRUE(refusedMount) << "no round left a cut-off image to try a mount on";
}

}  // namespace
}  // namespace marovel::test
