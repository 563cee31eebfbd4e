// The image header, the key wrap and the key files: the format on disk,
// what a wrong passphrase or an altered header does, and what never leaks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/image/image_header.h"
#include "cli/image/key_file.h"
#include "cli/image/key_wrap.h"

namespace marovel::test {
namespace {

using image::ImageHeader;
using image::ImageKey;
using image::SecretBytes;

// Cheap scrypt parameters: the format and the checks are the same.
image::ScryptParameters Fast()
{
    image::ScryptParameters parameters;
    // scrypt needs about 128 * N * r bytes, here 128 * 1024 * 8 = 1 MiB, so the many derivations
    // in these tests stay quick.
    parameters.n = 1 << 10;
    parameters.r = 8;
    parameters.p = 1;
    return parameters;
}

// The length comes from strlen, so the terminating zero is not part of the passphrase.
SecretBytes Passphrase(const char* text)
{
    return SecretBytes(text, std::strlen(text));
}

// Assembles width bytes with the lowest first: the bytes 00 20 with width 2 give 0x2000, or 8192.
// It works byte by byte and so needs no alignment and does not depend on the host's byte order.
// width must be at most 8.
uint64_t ReadLe(const uint8_t* at, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // The widening comes before the shift; a byte promoted to int could not be shifted by 32
        // or more.
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

// Gives each test a folder of its own and removes it with everything in it afterwards, so fixed
// names such as "key" cannot collide between tests or runs.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/marovel-image-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }
    std::filesystem::path folder_;
};

TEST(ImageHeader, PutsEachFieldAtItsDocumentedOffset)
{
    ImageHeader header;
    header.dataOffset = 8192;
    header.dataLength = 1 << 20;
    header.scrypt = {uint64_t{1} << 15, 8, 2};
    // The salt counts up from 0xA0, so its first and last byte differ and the checks at 56 and 87
    // pin down both ends: 56 + 31 = 87, holding 0xBF. The nonce, wrapped key and tag are each
    // filled with one value of their own, which shows where one field stops and the next begins.
    for (size_t i = 0; i < header.salt.size(); ++i) {
        header.salt[i] = static_cast<uint8_t>(0xA0 + i);
    }
    header.nonce.fill(0x5C);
    header.wrapped.fill(0x77);
    header.tag.fill(0x99);
    auto bytes = image::SerializeHeader(header);

    // Eight bytes are compared, so the zero after the seven letters is part of the magic.
    EXPECT_EQ(0, std::memcmp(bytes.data(), "MAROVEL\0", 8));
    // Version, header length, the encrypted mark and the cipher, derivation and wrap numbers are
    // not set by this test; they come from the header's defaults or from the serializer.
    EXPECT_EQ(1u, ReadLe(&bytes[8], 2));
    EXPECT_EQ(256u, ReadLe(&bytes[10], 2));
    EXPECT_EQ(1u, ReadLe(&bytes[12], 4));
    EXPECT_EQ(8192u, ReadLe(&bytes[16], 8));
    EXPECT_EQ(1u << 20, ReadLe(&bytes[24], 8));
    EXPECT_EQ(1u, ReadLe(&bytes[32], 4));
    EXPECT_EQ(1u, ReadLe(&bytes[36], 4));
    EXPECT_EQ(uint64_t{1} << 15, ReadLe(&bytes[40], 8));
    EXPECT_EQ(8u, ReadLe(&bytes[48], 4));
    EXPECT_EQ(2u, ReadLe(&bytes[52], 4));
    EXPECT_EQ(0xA0, bytes[56]);
    EXPECT_EQ(0xA0 + 31, bytes[87]);
    EXPECT_EQ(1u, ReadLe(&bytes[88], 4));
    // The starts at 92, 104 and 136 leave 12 bytes for the nonce, 32 for the wrapped key and 16
    // for the tag, which ends at 151.
    EXPECT_EQ(0x5C, bytes[92]);
    EXPECT_EQ(0x77, bytes[104]);
    EXPECT_EQ(0x99, bytes[136]);
    EXPECT_EQ(0x99, bytes[151]);
    for (size_t i = 152; i < bytes.size(); ++i) {
        EXPECT_EQ(0, bytes[i]) << "reserved byte " << i;
    }
}

TEST(ImageHeader, ParsesWhatItWrites)
{
    ImageHeader header;
    // The offset must be a multiple of 4096 beyond the header or the parser would refuse it; 12288
    // is also not the usual 4096, so a parser that filled in a fixed value would be noticed.
    header.dataOffset = 4096 * 3;
    header.dataLength = 12345 * 4096;
    header.scrypt = Fast();
    header.salt.fill(1);
    header.nonce.fill(2);
    header.wrapped.fill(3);
    header.tag.fill(4);
    auto bytes = image::SerializeHeader(header);
    std::string problem;
    std::optional<ImageHeader> parsed = image::ParseHeader(bytes, &problem);
    ASSERT_TRUE(parsed) << problem;
    EXPECT_EQ(header.dataOffset, parsed->dataOffset);
    EXPECT_EQ(header.dataLength, parsed->dataLength);
    EXPECT_EQ(header.scrypt.n, parsed->scrypt.n);
    EXPECT_EQ(header.salt, parsed->salt);
    EXPECT_EQ(header.nonce, parsed->nonce);
    EXPECT_EQ(header.wrapped, parsed->wrapped);
    EXPECT_EQ(header.tag, parsed->tag);
}

TEST(ImageHeader, RefusesHeadersItCannotTrust)
{
    // Each case overwrites one field of an otherwise unchanged header. The expected word in the
    // problem text matters as much as the refusal: it shows that the altered field was the reason
    // and not some other check.
    struct Case {
        const char* name;
        size_t offset;
        int width;
        uint64_t value;
        const char* problemMentions;
    } cases[] = {
        {"a newer format version", 8, 2, 2, "version 2"},
        {"a wrong header length", 10, 2, 512, "length"},
        {"data not marked encrypted", 12, 4, 0, "encrypted"},
        {"data offset inside the header", 16, 8, 0, "offset"},
        {"unaligned data offset", 16, 8, 4097, "offset"},
        {"an unknown data cipher", 32, 4, 2, "cipher"},
        {"an unknown key derivation", 36, 4, 7, "derivation"},
        {"scrypt N not a power of two", 40, 8, 3000, "power of two"},
        {"scrypt N beyond 2^24", 40, 8, uint64_t{1} << 25, "outside"},
        {"scrypt r of zero", 48, 4, 0, "outside"},
        {"scrypt needing over 1 GiB", 48, 4, 64, "1 GiB"},
        {"an unknown key wrap", 88, 4, 9, "wrap"},
    };
    ImageHeader header;
    // These parameters need 128 * 2^20 * 8 bytes, exactly 1 GiB, so raising r alone to 64 asks for
    // 8 GiB. An N of 2^25 would break the memory limit too, yet its case expects "outside", so the
    // range has to be checked before the memory.
    header.scrypt = {uint64_t{1} << 20, 8, 1};
    for (const Case& c : cases) {
        auto bytes = image::SerializeHeader(header);
        for (int i = 0; i < c.width; ++i) {
            // Writes the value lowest byte first, the reverse of ReadLe: 3000 is 0x0BB8 and
            // becomes B8 0B followed by zeros. All width bytes are replaced, so nothing of the old
            // value stays in the upper ones.
            bytes[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        std::string problem;
        EXPECT_FALSE(image::ParseHeader(bytes, &problem)) << c.name;
        EXPECT_NE(std::string::npos, problem.find(c.problemMentions)) << c.name << ": " << problem;
    }
    auto bytes = image::SerializeHeader(header);
    std::string problem;
    // The span has its own length, so the parser must check that before it reads fields beyond
    // byte 100. This runs while the magic is still intact, which leaves the length as the only
    // thing wrong.
    EXPECT_FALSE(image::ParseHeader(std::span<const uint8_t>(bytes.data(), 100), &problem)) << "cut short";
    // The magic is compared exactly, letter case included.
    bytes[0] = 'm';
    EXPECT_FALSE(image::HasHeaderMagic(bytes));
}

TEST(KeyWrap, TheRightPassphraseUnwrapsTheSameKeyAndAWrongOneIsReported)
{
    ImageKey key = ImageKey::Random();
    // The last two arguments are the data offset and the data length. They are stored in the
    // header and bound to the wrap, as the next test shows.
    ImageHeader header = image::WrapKey(key, Passphrase("open sesame"), Fast(), 4096, 1 << 20);

    ImageKey unwrapped;
    ASSERT_EQ(image::UnwrapResult::Unlocked, image::UnwrapKey(header, Passphrase("open sesame"), &unwrapped));
    EXPECT_EQ(0, std::memcmp(key.material().data(), unwrapped.material().data(), 32));

    // Both failing calls get this same object, so the comparison at the end covers both: an unwrap
    // that wrote its output before checking the tag would leave bytes in it.
    ImageKey untouched;
    EXPECT_EQ(image::UnwrapResult::WrongPassphrase, image::UnwrapKey(header, Passphrase("open sesame!"), &untouched));
    EXPECT_EQ(image::UnwrapResult::WrongPassphrase, image::UnwrapKey(header, Passphrase(""), &untouched));
    SecretBytes zero(32);
    EXPECT_EQ(0, std::memcmp(untouched.material().data(), zero.data(), 32)) << "a failed unwrap yields no key";
}

TEST(KeyWrap, AnAlteredHeaderFailsLikeAWrongPassphrase)
{
    ImageKey key = ImageKey::Random();
    const ImageHeader header = image::WrapKey(key, Passphrase("pw"), Fast(), 4096, 1 << 20);
    // Each flip keeps the header parseable, so the tag alone must refuse it:
    // the data offset 0x1000 becomes 0x3000, still whole blocks past the
    // header, and scrypt p goes from 1 to 3, still in the accepted range.
    struct Case {
        const char* name;
        size_t offset;
        // A mask for XOR, so the byte is certain to change whatever random value the salt, nonce,
        // wrapped key or tag holds there.
        uint8_t flip;
    } cases[] = {{"data offset", 17, 0x20}, {"data length", 25, 0x10},  {"scrypt p", 52, 0x02}, {"salt", 60, 0x10},
                 {"nonce", 95, 0x10},       {"wrapped key", 110, 0x10}, {"tag", 140, 0x10}};
    for (const Case& c : cases) {
        // Serialized afresh for each case, so the flips do not add up and each field is tested
        // alone.
        auto bytes = image::SerializeHeader(header);
        // The length 0x100000 is stored as 00 00 10 from byte 24 on; flipping 0x10 in byte 25
        // gives 0x101000, one 4096-byte block more and still a valid length.
        bytes[c.offset] ^= c.flip;
        std::string problem;
        std::optional<ImageHeader> altered = image::ParseHeader(bytes, &problem);
        ASSERT_TRUE(altered.has_value()) << c.name << ": the flip must leave a parseable header, got " << problem;
        ImageKey out;
        // The passphrase is the right one, yet the answer is the same as for a wrong one, so a
        // caller cannot tell the two apart. A changed salt or scrypt p already leads to a
        // different wrapping key; the offset and length are caught because the wrap is bound to
        // them.
        EXPECT_EQ(image::UnwrapResult::WrongPassphrase, image::UnwrapKey(*altered, Passphrase("pw"), &out)) << c.name;
    }
}

TEST(KeyWrap, ANewPassphraseKeepsTheDataKeyAndRetiresTheOldOne)
{
    ImageKey key = ImageKey::Random();
    ImageHeader first = image::WrapKey(key, Passphrase("old"), Fast(), 4096, 0);
    // Rewrap takes the data key itself, not the old passphrase, so the caller must have unwrapped
    // it first. The offset and length carry over from the first header, and since the data key
    // stays the same, no data has to be encrypted again.
    ImageHeader second = image::Rewrap(first, key, Passphrase("new"), Fast());

    EXPECT_NE(first.salt, second.salt) << "every wrap takes a fresh salt";
    EXPECT_NE(first.nonce, second.nonce) << "every wrap takes a fresh nonce";
    EXPECT_EQ(first.dataOffset, second.dataOffset);
    ImageKey out;
    EXPECT_EQ(image::UnwrapResult::WrongPassphrase, image::UnwrapKey(second, Passphrase("old"), &out));
    ASSERT_EQ(image::UnwrapResult::Unlocked, image::UnwrapKey(second, Passphrase("new"), &out));
    EXPECT_EQ(0, std::memcmp(key.material().data(), out.material().data(), 32));
}

TEST(KeyWrap, TheHeaderNeverHoldsTheKeyInTheClear)
{
    ImageKey key = ImageKey::Random();
    auto bytes = image::SerializeHeader(image::WrapKey(key, Passphrase("pw"), Fast(), 4096, 0));
    const uint8_t* material = key.material().data();
    // The 32 bytes are two independent halves of 16, the AES key and the IV seed. Searching for
    // each half separately catches a header that holds only one of them, which a search for all 32
    // bytes would miss.
    for (size_t half = 0; half < 2; ++half) {
        auto found = std::search(bytes.begin(), bytes.end(), material + 16 * half, material + 16 * half + 16);
        EXPECT_EQ(bytes.end(), found) << (half == 0 ? "AES key" : "IV seed") << " found in the header";
    }
}

class KeyFile : public TempFolder {};

TEST_F(KeyFile, ReadsTheBinaryAndTheHexadecimalForms)
{
    ImageKey key = ImageKey::Random();
    image::WriteKeyFile(Path("binary"), key);
    EXPECT_EQ(0, std::memcmp(image::ReadKeyFile(Path("binary")).material().data(), key.material().data(), 32));

    std::string hex;
    // Two digits and the terminating zero.
    char digits[3];
    for (size_t i = 0; i < 32; ++i) {
        // The zero padding keeps two digits for each byte, so 0x0A becomes "0A" and the text is
        // always 64 digits long.
        std::snprintf(digits, sizeof(digits), "%02X", key.material().data()[i]);
        hex += digits;
    }
    for (const char* ending : {"", "\n", "\r\n"}) {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the next line reads it. Truncating removes what the previous
        // ending left.
        std::ofstream(Path("hex"), std::ios::trunc | std::ios::binary) << hex << ending;
        EXPECT_EQ(0, std::memcmp(image::ReadKeyFile(Path("hex")).material().data(), key.material().data(), 32))
            << std::strlen(ending) << " line-end bytes";
    }
}

TEST_F(KeyFile, RefusesFilesOfAnyOtherShape)
{
    // Length alone cannot decide. 63 digits and a newline make 64 bytes, like a bare hexadecimal
    // key; 64 digits and "\r" make 65, like the accepted "\n" form; and 64 digits and "\n\n" make
    // 66, like the accepted "\r\n" form. The reader therefore has to look at the digits and at the
    // exact line end.
    const std::string cases[] = {std::string(31, 'k'),
                                 std::string(33, 'k'),
                                 std::string(64, 'g'),
                                 std::string(63, 'a') + "\n",
                                 std::string(64, 'a') + "\n\n\n",
                                 std::string(64, 'a') + "\r",
                                 std::string(64, 'a') + "\n\n",
                                 ""};
    for (const std::string& content : cases) {
        std::ofstream(Path("key"), std::ios::trunc | std::ios::binary) << content;
        EXPECT_THROW(image::ReadKeyFile(Path("key")), image::KeyFileError) << content.size() << " bytes";
    }
    // A file that cannot be opened gives the same exception type as a malformed one, so callers
    // need one handler for both.
    EXPECT_THROW(image::ReadKeyFile(Path("missing")), image::KeyFileError);
}

TEST_F(KeyFile, IsWrittenPrivateAndNeverOverAnotherFile)
{
    ImageKey key = ImageKey::Random();
    image::WriteKeyFile(Path("key"), key);
    struct stat status {};
    ASSERT_EQ(0, stat(Path("key").c_str(), &status));
    // The mask strips the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(0600u, status.st_mode & 0777);
    EXPECT_EQ(32, status.st_size);
    // A different key is offered the second time, so the read below can tell whether the first
    // file was left whole: a refusal that came after truncating or writing would show there.
    EXPECT_THROW(image::WriteKeyFile(Path("key"), ImageKey::Random()), image::KeyFileError);
    EXPECT_EQ(0, std::memcmp(image::ReadKeyFile(Path("key")).material().data(), key.material().data(), 32));
}

class ImageFile : public TempFolder {};

TEST_F(ImageFile, APlainImageIsAFileOfTheDiskSizeWithNoHeader)
{
    // The kind is left at its default, which makes a plain image; no key or passphrase is needed.
    image::CreateImageOptions options;
    options.path = Path("plain.img");
    options.size = 1 << 20;
    image::CreateImage(options);
    image::ImageProbe probe = image::ProbeImage(options.path);
    EXPECT_EQ(uint64_t{1} << 20, probe.fileSize);
    EXPECT_FALSE(probe.hasHeader);
    EXPECT_THROW(image::CreateImage(options), image::ImageFileError) << "an existing file is never overwritten";
}

TEST_F(ImageFile, AnEncryptedImageHoldsEncryptedZerosBehindItsHeader)
{
    ImageKey key = ImageKey::Random();
    SecretBytes passphrase = Passphrase("pw");
    image::CreateImageOptions options;
    options.path = Path("secret.img");
    options.size = 64 * 4096;
    options.kind = image::ImageKind::Passphrase;
    // The options hold pointers to the passphrase and the key, not copies, so both must live until
    // CreateImage returns.
    options.passphrase = &passphrase;
    options.key = &key;
    options.scrypt = Fast();
    uint64_t reported = 0;
    // The total is the data size without the 4096 header bytes. Only the last report is kept, and
    // it must reach the total, 262144, or a progress display would stop short of the end.
    options.progress = [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(options.size, total);
        reported = done;
    };
    image::CreateImage(options);
    EXPECT_EQ(options.size, reported);

    image::ImageProbe probe = image::ProbeImage(options.path);
    ASSERT_TRUE(probe.header) << probe.problem;
    EXPECT_EQ(4096 + options.size, probe.fileSize);
    EXPECT_EQ(4096u, probe.header->dataOffset);
    EXPECT_EQ(options.size, probe.header->dataLength);
    struct stat status {};
    ASSERT_EQ(0, stat(options.path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 0777);

    // Starts at the data offset, so the header is left out and block 0 of the data is at index 0.
    std::vector<uint8_t> data = image::ReadFileBytes(options.path, 4096, options.size);
    EXPECT_NE(std::vector<uint8_t>(options.size, 0), data) << "the data region is not stored in the clear";
    image::BlockCipher cipher(key.aesKey(), key.ivSeed());
    // Both blocks hold zeros before encryption, so equal bytes here would mean that they were
    // encrypted with the same IV. The copies are taken now because the decryption below works in
    // place.
    std::vector<uint8_t> first(data.begin(), data.begin() + 4096);
    std::vector<uint8_t> second(data.begin() + 4096, data.begin() + 8192);
    EXPECT_NE(first, second) << "each block has its own IV";
    // Deciphering with the two halves of the data key, without the passphrase or the header, shows
    // that the fill used this very key and numbered its blocks from the start of the data, not of
    // the file.
    cipher.Decrypt(0, data);
    EXPECT_EQ(std::vector<uint8_t>(options.size, 0), data);
}

TEST_F(ImageFile, RewritingTheHeaderLeavesTheDataAlone)
{
    ImageKey key = ImageKey::Random();
    SecretBytes passphrase = Passphrase("pw");
    image::CreateImageOptions options;
    options.path = Path("secret.img");
    options.size = 8 * 4096;
    options.kind = image::ImageKind::Passphrase;
    options.passphrase = &passphrase;
    options.key = &key;
    options.scrypt = Fast();
    image::CreateImage(options);
    // Reading from byte 256 takes in the gap between the end of the header and the data at 4096,
    // so a rewrite that reached beyond the header would be noticed there too.
    std::vector<uint8_t> before = image::ReadFileBytes(options.path, 256, 4096 + options.size);

    image::ImageProbe probe = image::ProbeImage(options.path);
    image::RewriteHeader(options.path, image::Rewrap(*probe.header, key, Passphrase("other"), Fast()));

    EXPECT_EQ(before, image::ReadFileBytes(options.path, 256, 4096 + options.size));
    // Without this second half the test would also pass if RewriteHeader did nothing; unlocking
    // with the new passphrase from a fresh probe shows that the header on disk really changed.
    ImageKey out;
    EXPECT_EQ(image::UnwrapResult::Unlocked,
              image::UnwrapKey(*image::ProbeImage(options.path).header, Passphrase("other"), &out));
}

}  // namespace
}  // namespace marovel::test
