// The version-2 header: every field where the README's table puts it, the
// checksum that shows damage without a secret, and the two layers that
// refuse an altered header (each slot's tag, the header MAC).
#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

#include "cli/image/header_v2.h"
#include "cli/image/key_slots.h"

namespace marovel::test {
namespace {

using image::HeaderV2;
using image::ImageKey;
using image::SecretBytes;
using image::SlotKind;
using image::SlotSecret;

// Puts byte i at bit 8 * i, so the bytes 80 04 read as 0x80 + 0x400 = 1152. `width` is at most 8.
uint64_t ReadLe(const uint8_t* at, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        // Widened before the shift, since a byte promoted to int could not be shifted by 32 or
        // more.
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return value;
}

// Cheap enough to run for each case: 128 * N * r is 1 MiB here. The offsets test expects these
// same numbers in slot 0.
image::ScryptParameters Fast()
{
    return {1 << 10, 8, 1};
}

SlotSecret Passphrase(const char* text)
{
    // The text's terminator is not part of the secret.
    return {SlotKind::Passphrase, SecretBytes(text, std::strlen(text))};
}

// Thirty-two equal bytes. A fill of 7 matches slot 3 of TwoSlotHeader; another fill stands for a
// wrong key file.
SlotSecret KeyFileSecret(uint8_t fill)
{
    SlotSecret secret{SlotKind::KeyFile, SecretBytes(32)};
    std::memset(secret.bytes.data(), fill, 32);
    return secret;
}

// A header with a passphrase in slot 0 and a key file in slot 3.
HeaderV2 TwoSlotHeader(const ImageKey& key)
{
    HeaderV2 header;
    // Set before any slot is sealed, because the slots' tags cover the data offset. The MAC is
    // computed last, since it covers the slots as well.
    header.dataOffset = 8192;
    header.dataLength = 1 << 20;
    header.slots[0] = image::SealSlot(header, key, Passphrase("pw"), Fast());
    header.slots[3] = image::SealSlot(header, key, KeyFileSecret(7), Fast());
    header.mac = image::ComputeHeaderMac(header, key);
    return header;
}

// Puts the checksum right after a deliberate change, as a careful attacker would.
void Rechecksum(image::HeaderV2Bytes& bytes)
{
    // Hashes all that precedes the checksum and writes the digest over the old one. Without this
    // step a changed header would stop at the checksum, and the check a test is after would never
    // be reached.
    SHA256(bytes.data(), image::kChecksumOffset, bytes.data() + image::kChecksumOffset);
}

// The offsets are literals, so a field that moves fails here even if the library's own constants
// move with it.
TEST(HeaderV2, PutsEachFieldAtItsDocumentedOffset)
{
    ImageKey key = ImageKey::Random();
    HeaderV2 header = TwoSlotHeader(key);
    image::HeaderV2Bytes bytes = image::SerializeHeaderV2(header);
    // Seven letters and a zero byte, which memcmp compares too.
    EXPECT_EQ(0, std::memcmp(bytes.data(), "MAROVEL\0", 8));
    EXPECT_EQ(2u, ReadLe(&bytes[8], 2));
    // The whole header: 64 fixed bytes, 8 slots of 128, a 32-byte MAC and a 32-byte checksum make
    // 1152.
    EXPECT_EQ(1152u, ReadLe(&bytes[10], 2));
    EXPECT_EQ(1u, ReadLe(&bytes[12], 4)) << "data cipher";
    EXPECT_EQ(1u, ReadLe(&bytes[16], 4)) << "key wrap";
    EXPECT_EQ(8u, ReadLe(&bytes[20], 2));
    EXPECT_EQ(128u, ReadLe(&bytes[22], 2));
    EXPECT_EQ(8192u, ReadLe(&bytes[24], 8));
    EXPECT_EQ(1u, ReadLe(&bytes[32], 4)) << "flags";
    EXPECT_EQ(0u, ReadLe(&bytes[36], 4)) << "state";
    EXPECT_EQ(1u << 20, ReadLe(&bytes[40], 8));
    const uint8_t* slot0 = &bytes[64];
    EXPECT_EQ(1u, ReadLe(slot0, 4));
    EXPECT_EQ(header.slots[0].addedAt, ReadLe(slot0 + 8, 8));
    EXPECT_EQ(1024u, ReadLe(slot0 + 16, 8));
    EXPECT_EQ(8u, ReadLe(slot0 + 24, 4));
    EXPECT_EQ(1u, ReadLe(slot0 + 28, 4));
    EXPECT_EQ(0, std::memcmp(slot0 + 32, header.slots[0].salt.data(), 32));
    EXPECT_EQ(0, std::memcmp(slot0 + 64, header.slots[0].nonce.data(), 12));
    EXPECT_EQ(0, std::memcmp(slot0 + 76, header.slots[0].wrapped.data(), 32));
    EXPECT_EQ(0, std::memcmp(slot0 + 108, header.slots[0].tag.data(), 16));
    // Slot 3 begins at 64 + 384 = 448.
    const uint8_t* slot3 = &bytes[64 + 3 * 128];
    EXPECT_EQ(2u, ReadLe(slot3, 4));
    // Bytes 16 to 31 would hold N, r and p, and 32 to 63 the salt; the nonce begins at 64.
    for (size_t i = 16; i < 64; ++i) {
        EXPECT_EQ(0, slot3[i]) << "a key-file slot has no scrypt fields, byte " << i;
    }
    // Bytes 192 to 447: slots 1 and 2, which lie between the two filled ones.
    for (size_t i = 64 + 128; i < 64 + 3 * 128; ++i) {
        EXPECT_EQ(0, bytes[i]) << "empty slots are zero, byte " << i;
    }

    // An outside reader's check of the MAC and the checksum, from the
    // documented recipe alone.
    uint8_t input[18 + 32];
    // The label is 18 characters, copied without a terminator. The MAC key is the SHA-256 of the
    // label followed by the image key.
    std::memcpy(input, "marovel header mac", 18);
    std::memcpy(input + 18, key.material().data(), 32);
    uint8_t macKey[32];
    SHA256(input, sizeof(input), macKey);
    uint8_t mac[32];
    unsigned int length = 0;
    // 1088 is 64 + 8 * 128, the end of the slot table, so the MAC covers the fixed fields and all
    // slots.
    HMAC(EVP_sha256(), macKey, 32, bytes.data(), 1088, mac, &length);
    EXPECT_EQ(0, std::memcmp(mac, &bytes[1088], 32));
    uint8_t digest[32];
    // 1120 takes in the MAC, so the checksum has to be computed after it.
    SHA256(bytes.data(), 1120, digest);
    EXPECT_EQ(0, std::memcmp(digest, &bytes[1120], 32));
}

TEST(HeaderV2, EachSecretOpensOnlyItsOwnKindOfSlot)
{
    ImageKey key = ImageKey::Random();
    HeaderV2 header = TwoSlotHeader(key);
    struct Case {
        const char* name;
        SlotSecret secret;
        image::SlotChoice choice;
        image::UnlockStatus status;
        // Compared only for cases that unlock; in the others the 0 is a filler.
        size_t slot;
    } cases[] = {
        {"the passphrase", Passphrase("pw"), {}, image::UnlockStatus::Unlocked, 0},
        {"the key file", KeyFileSecret(7), {}, image::UnlockStatus::Unlocked, 3},
        {"a wrong passphrase", Passphrase("px"), {}, image::UnlockStatus::WrongSecret, 0},
        {"a wrong key file", KeyFileSecret(8), {}, image::UnlockStatus::WrongSecret, 0},
        {"the key file's bytes as a passphrase",
         {SlotKind::Passphrase, SecretBytes(32)},
         {},
         image::UnlockStatus::WrongSecret,
         0},
        {"the passphrase, its slot excluded", Passphrase("pw"), {std::nullopt, 0}, image::UnlockStatus::WrongSecret, 0},
        {"the passphrase, another slot chosen",
         Passphrase("pw"),
         {3, std::nullopt},
         image::UnlockStatus::WrongSecret,
         0},
        {"the key file, its slot chosen", KeyFileSecret(7), {3, std::nullopt}, image::UnlockStatus::Unlocked, 3},
    };
    // Gives case 4 the same bytes as the right key file, so that only its kind can make it fail.
    // The index follows the table's order: a row added above it would shift it.
    std::memset(cases[4].secret.bytes.data(), 7, 32);
    for (const Case& c : cases) {
        // New for each case, so a key left by an earlier success cannot satisfy the comparison
        // below.
        ImageKey out;
        image::UnlockResult result = image::UnlockV2(header, c.secret, c.choice, &out);
        EXPECT_EQ(c.status, result.status) << c.name;
        if (c.status == image::UnlockStatus::Unlocked) {
            EXPECT_EQ(c.slot, result.slot) << c.name;
            EXPECT_EQ(0, std::memcmp(key.material().data(), out.material().data(), 32)) << c.name;
        }
    }
}

TEST(HeaderV2, AnAlteredHeaderIsRefusedEvenWithItsChecksumMadeRight)
{
    ImageKey key = ImageKey::Random();
    const image::HeaderV2Bytes good = image::SerializeHeaderV2(TwoSlotHeader(key));
    // Each change parses once the checksum is recomputed; the fixed fields
    // fail every slot's tag, the rest fail the header MAC.
    struct Case {
        const char* name;
        size_t offset;
        // XORed into one byte, and chosen so that the result still parses. The data offset 8192 is
        // 0x2000, so flipping 0x10 in byte 25 gives 0x3000, still a multiple of 4096; scrypt p
        // goes from 1 to 3, within its limit of 16.
        uint8_t flip;
        // The MAC's key derives from the image key, so a slot must open first. Damage that stops
        // slot 0 from opening therefore looks like a wrong passphrase, and Altered means that the
        // slot opened but the MAC did not match.
        image::UnlockStatus status;
    } cases[] = {
        {"data offset (fixed)", 25, 0x10, image::UnlockStatus::WrongSecret},
        {"data length", 42, 0x01, image::UnlockStatus::Altered},
        {"slot 0 scrypt p", 64 + 28, 0x02, image::UnlockStatus::WrongSecret},
        {"slot 0 salt", 64 + 40, 0x01, image::UnlockStatus::WrongSecret},
        {"slot 0 wrapped key", 64 + 80, 0x01, image::UnlockStatus::WrongSecret},
        {"slot 3's time", 64 + 3 * 128 + 8, 0x01, image::UnlockStatus::Altered},
        {"the MAC", 1100, 0x01, image::UnlockStatus::Altered},
    };
    for (const Case& c : cases) {
        image::HeaderV2Bytes bytes = good;
        bytes[c.offset] ^= c.flip;
        std::string problem;
        // Has to come before Rechecksum, while the old checksum still disagrees with the changed
        // byte.
        EXPECT_FALSE(image::ParseHeaderV2(bytes, &problem)) << c.name << ": the checksum shows the damage";
        EXPECT_NE(std::string::npos, problem.find("checksum")) << c.name << ": " << problem;
        Rechecksum(bytes);
        std::optional<HeaderV2> parsed = image::ParseHeaderV2(bytes, &problem);
        // Ends the test on failure, because an empty result must not be dereferenced below.
        ASSERT_TRUE(parsed) << c.name << ": " << problem;
        ImageKey out;
        EXPECT_EQ(c.status, image::UnlockV2(*parsed, Passphrase("pw"), {}, &out).status) << c.name;
    }
}

TEST(HeaderV2, RefusesHeadersItCannotTrust)
{
    ImageKey key = ImageKey::Random();
    const image::HeaderV2Bytes good = image::SerializeHeaderV2(TwoSlotHeader(key));
    struct Case {
        const char* name;
        size_t offset;
        int width;
        // Written little-endian over `width` bytes. For scrypt N, 1 << 24 with the header's r of 8
        // needs 128 * 8 * 2^24 bytes, which is 16 GiB.
        uint64_t value;
        // A piece of the expected message, so that a header refused for some other reason does not
        // count as a pass.
        const char* problemMentions;
    } cases[] = {
        {"a wrong header length", 10, 2, 1024, "length"},
        {"an unknown data cipher", 12, 4, 2, "cipher"},
        {"an unknown key wrap", 16, 4, 3, "wrap"},
        {"another slot count", 20, 2, 16, "slot table"},
        {"unaligned data offset", 24, 8, 4097, "offset"},
        {"data offset inside the header", 24, 8, 0, "offset"},
        {"data not marked encrypted", 32, 4, 0, "encrypted"},
        {"an unknown operation in progress", 36, 4, 9, "state"},
        {"reserved bytes set", 50, 1, 1, "reserved"},
        {"an unknown slot kind", 64 + 128, 4, 5, "slot 1"},
        {"an empty slot holding bytes", 64 + 2 * 128 + 100, 1, 1, "slot 2"},
        {"a slot's first reserved field set", 64 + 4, 1, 1, "reserved"},
        {"a slot's last reserved field set", 64 + 3 * 128 + 124, 1, 1, "reserved"},
        {"scrypt N not a power of two", 64 + 16, 8, 3000, "power of two"},
        {"scrypt needing over 1 GiB", 64 + 16, 8, uint64_t{1} << 24, "1 GiB"},
        {"scrypt r above 64", 64 + 24, 4, 65, "outside"},
        {"scrypt p of zero", 64 + 28, 4, 0, "outside"},
        {"scrypt p above 16", 64 + 28, 4, 17, "outside"},
        {"a key-file slot with scrypt fields", 64 + 3 * 128 + 16, 8, 1024, "key-file"},
    };
    for (const Case& c : cases) {
        image::HeaderV2Bytes bytes = good;
        for (int i = 0; i < c.width; ++i) {
            // Writes the full width, so the old value's high bytes are cleared as well: 3000
            // becomes B8 0B and six zeros.
            bytes[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        // Only the checksum is renewed. The MAC no longer matches, but parsing has no key to check
        // it with, so the refusal comes from the field itself.
        Rechecksum(bytes);
        std::string problem;
        EXPECT_FALSE(image::ParseHeaderV2(bytes, &problem)) << c.name;
        EXPECT_NE(std::string::npos, problem.find(c.problemMentions)) << c.name << ": " << problem;
    }
    // No slot is filled, so no secret could ever open this header.
    HeaderV2 none;
    image::HeaderV2Bytes empty = image::SerializeHeaderV2(none);
    std::string problem;
    EXPECT_FALSE(image::ParseHeaderV2(empty, &problem));
    EXPECT_NE(std::string::npos, problem.find("no key slot")) << problem;
    // One byte less than the 1152 a header takes.
    EXPECT_FALSE(image::ParseHeaderV2(std::span<const uint8_t>(good.data(), 1151), &problem)) << "cut short";
}

// A detached header is a file of its own: its image holds only data, which
// may begin at the image's first byte; an offset still counts in blocks.
TEST(HeaderV2, ADetachedHeadersDataMayBeginAtTheImagesFirstByte)
{
    ImageKey key = ImageKey::Random();
    HeaderV2 header = TwoSlotHeader(key);
    // Changed after sealing, so the tags and the MAC are out of date. That does not matter here:
    // the header is only parsed, never unlocked, and serializing writes a fresh checksum.
    header.flags = image::kFlagEncrypted | image::kFlagDetached;
    // The same offset is refused in the table above, where the header shares the file with the
    // data.
    header.dataOffset = 0;
    std::string problem;
    const image::HeaderV2Bytes bytes = image::SerializeHeaderV2(header);
    std::optional<HeaderV2> parsed = image::ParseHeaderV2(bytes, &problem);
    ASSERT_TRUE(parsed) << problem;
    EXPECT_TRUE(parsed->Detached());
    EXPECT_EQ(0u, parsed->dataOffset);
    // One past a block boundary: being detached lifts the lower bound on the offset but not the
    // alignment.
    header.dataOffset = 4097;
    const image::HeaderV2Bytes unaligned = image::SerializeHeaderV2(header);
    EXPECT_FALSE(image::ParseHeaderV2(unaligned, &problem));
    EXPECT_NE(std::string::npos, problem.find("multiple of 4096")) << problem;
}

}  // namespace
}  // namespace marovel::test
