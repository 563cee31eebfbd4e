// The Marovel image header, format version 2: up to eight key slots, each
// a wrap of the same data key and IV seed under its own secret (a
// passphrase through scrypt, or a raw 32-byte key file). The byte layout
// (all integers little-endian):
//
//   offset size field
//        0    8 magic "MAROVEL" and a NUL (4D 41 52 4F 56 45 4C 00)
//        8    2 format version, 2
//       10    2 header length, 1152: the bytes the format defines
//       12    4 data cipher, 1: AES-128-CBC per 4096-byte block, IV = seed
//               XOR the block's disk offset (8 little-endian bytes, twice)
//       16    4 key wrap, 1: AES-256-GCM
//       20    2 slot count, 8
//       22    2 slot size, 128
//       24    8 data offset: a multiple of 4096, at least 4096; in a
//               detached header, where the data begins in the image file
//               (0 as `image encrypt --header-file` makes it)
//               (bytes 0..31 are the image's fixed fields: every slot's tag
//               covers them)
//       32    4 flags; bit 0: the data is encrypted (always set); bit 1:
//               detached: this header is a file of its own (`--header-file`),
//               and the image it belongs to holds only data
//       36    4 state: 0, or an operation in progress whose journal lies
//               beside the image (1 reencrypt, 2 encrypt, 3 decrypt): the
//               image is not mounted until it is finished
//       40    8 data length in bytes; 0 means to the end of the file
//       48   16 reserved, zero
//       64 1024 eight key slots of 128 bytes, slot 0 first (below)
//     1088   32 header MAC: HMAC-SHA256 over bytes 0..1087, keyed with
//               SHA-256 of the 18 ASCII bytes "marovel header mac"
//               followed by the 32 bytes of data key and seed; whoever
//               opens a slot can check (and rewrite) the whole header
//     1120   32 checksum: SHA-256 over bytes 0..1119, no key, so damage is
//               seen without a secret
//
// A key slot (offsets within the slot):
//        0    4 kind: 0 empty (the whole slot zero), 1 passphrase, 2 key file
//        4    4 reserved, zero
//        8    8 when the slot was written, seconds since 1970 (UTC)
//       16    8 scrypt N (a power of two); 0 for a key-file slot
//       24    4 scrypt r; 0 for a key-file slot
//       28    4 scrypt p; 0 for a key-file slot
//       32   32 scrypt salt, random; zero for a key-file slot
//       64   12 GCM nonce, random, new at every wrap
//       76   32 wrapped secret: the 16-byte AES key, then the 16-byte seed
//      108   16 GCM tag; the additional data is header bytes 0..31 then
//               slot bytes 0..63
//      124    4 reserved, zero
//
// The wrapping key is the 32-byte scrypt output of the passphrase and the
// salt, or the key file's 32 bytes themselves. The rest of the header area,
// up to the data offset, is zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/image/image_header.h"

namespace marovel::image {

constexpr uint16_t kHeaderVersion2 = 2;
constexpr size_t kHeaderV2Bytes = 1152;
constexpr size_t kSlotCount = 8;
constexpr size_t kSlotBytes = 128;
constexpr size_t kSlotTableOffset = 64;
constexpr size_t kFixedFieldBytes = 32;    // header bytes every slot's tag covers
constexpr size_t kSlotPublicBytes = 64;    // slot bytes its own tag covers
constexpr size_t kHeaderMacOffset = 1088;  // HMAC over the bytes before it
constexpr size_t kChecksumOffset = 1120;   // SHA-256 over the bytes before it
constexpr size_t kKeyFileSecretBytes = 32;

constexpr uint32_t kFlagEncrypted = 1;
constexpr uint32_t kFlagDetached = 2;

// The header's state field.
constexpr uint32_t kStateNormal = 0;
constexpr uint32_t kStateLastKnown = 3;  // 1 reencrypting, 2 encrypting, 3 decrypting

enum class SlotKind : uint32_t { Empty = 0, Passphrase = 1, KeyFile = 2 };

struct KeySlot {
    SlotKind kind = SlotKind::Empty;
    uint64_t addedAt = 0;
    ScryptParameters scrypt{0, 0, 0};
    std::array<uint8_t, kSaltBytes> salt{};
    std::array<uint8_t, kNonceBytes> nonce{};
    std::array<uint8_t, kWrappedBytes> wrapped{};
    std::array<uint8_t, kTagBytes> tag{};
};

struct HeaderV2 {
    uint32_t cipher = 1;
    uint32_t wrap = 1;
    uint64_t dataOffset = kDefaultDataOffset;
    uint32_t flags = 1;
    uint32_t state = 0;
    uint64_t dataLength = 0;
    std::array<KeySlot, kSlotCount> slots{};
    std::array<uint8_t, 32> mac{};

    size_t UsedSlots() const;
    bool Detached() const { return (flags & kFlagDetached) != 0; }
};

using HeaderV2Bytes = std::array<uint8_t, kHeaderV2Bytes>;

// The whole header, with the checksum computed over the rest; the MAC is
// written as it stands in `header` (SealHeaderMac computes it).
HeaderV2Bytes SerializeHeaderV2(const HeaderV2& header);
std::array<uint8_t, kSlotBytes> SerializeSlot(const KeySlot& slot);

// Parses and checks a version-2 header, its checksum included. On failure
// returns nothing and says why in *problem.
std::optional<HeaderV2> ParseHeaderV2(std::span<const uint8_t> bytes, std::string* problem);

}  // namespace marovel::image
