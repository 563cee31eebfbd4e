// The Marovel image header: the public fields at the front of an encrypted
// image that carry everything needed to unlock it with a passphrase. The
// byte layout (all integers little-endian):
//
//   offset size field
//        0    8 magic "MAROVEL" and a NUL (4D 41 52 4F 56 45 4C 00)
//        8    2 format version, 1
//       10    2 header length, 256: the bytes the format defines
//       12    4 flags; bit 0: the data region is encrypted (always set)
//       16    8 data offset: where the virtual disk begins, a multiple of
//               4096 and at least 4096
//       24    8 data length in bytes; 0 means to the end of the file
//       32    4 data cipher, 1: AES-128-CBC per 4096-byte block, IV = seed
//               XOR the block's disk offset (8 little-endian bytes, twice)
//       36    4 key derivation, 1: scrypt
//       40    8 scrypt N (a power of two)
//       48    4 scrypt r
//       52    4 scrypt p
//       56   32 scrypt salt, random
//       88    4 key wrap, 1: AES-256-GCM under the 32-byte scrypt output
//       92   12 GCM nonce, random, new at every wrap
//      104   32 wrapped secret: the 16-byte AES key, then the 16-byte IV seed
//      136   16 GCM tag; the additional data is bytes 0 to 91, so a change
//               to any public field fails the unwrap like a wrong passphrase
//      152  104 reserved, zero
//
// The rest of the header area, up to the data offset, is zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace marovel::image {

constexpr size_t kHeaderBytes = 256;
constexpr uint64_t kDefaultDataOffset = 4096;
constexpr uint16_t kHeaderVersion = 1;
constexpr size_t kSaltBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kWrappedBytes = 32;
constexpr size_t kTagBytes = 16;
constexpr size_t kAuthenticatedBytes = 92;  // bytes 0..91 are the GCM additional data

struct ScryptParameters {
    uint64_t n = uint64_t{1} << 17;
    uint32_t r = 8;
    uint32_t p = 1;
};

struct ImageHeader {
    uint16_t version = kHeaderVersion;
    uint32_t flags = 1;
    uint64_t dataOffset = kDefaultDataOffset;
    uint64_t dataLength = 0;
    uint32_t cipher = 1;
    uint32_t kdf = 1;
    ScryptParameters scrypt;
    std::array<uint8_t, kSaltBytes> salt{};
    uint32_t wrap = 1;
    std::array<uint8_t, kNonceBytes> nonce{};
    std::array<uint8_t, kWrappedBytes> wrapped{};
    std::array<uint8_t, kTagBytes> tag{};
};

// The first bytes of every header version: what tells an image with a
// header from a plain or headerless encrypted one.
inline constexpr std::array<uint8_t, 8> kHeaderMagic = {'M', 'A', 'R', 'O', 'V', 'E', 'L', 0};

// True when the bytes start with the header's magic.
bool HasHeaderMagic(std::span<const uint8_t> bytes);

std::array<uint8_t, kHeaderBytes> SerializeHeader(const ImageHeader& header);

// Parses and checks a header. On failure returns nothing and says why in
// *problem, in words a user can act on.
std::optional<ImageHeader> ParseHeader(std::span<const uint8_t> bytes, std::string* problem);

// Memory scrypt needs for these parameters, in bytes.
uint64_t ScryptMemory(const ScryptParameters& parameters);

// Checks parameters the header may carry: a crafted header must not make
// the CLI allocate without bound. Empty when acceptable.
std::string CheckScryptParameters(const ScryptParameters& parameters);

}  // namespace marovel::image
