// Serialising and checking the image header (layout in image_header.h).
#include "cli/image/image_header.h"

#include <cstring>

#include "cli/image/little_endian.h"

namespace marovel::image {
namespace {

// Refuse headers that would need more memory than this for scrypt.
constexpr uint64_t kMaxScryptMemory = uint64_t{1} << 30;

}  // namespace

// The size test comes first, so a span shorter than 8 bytes, an empty one included, answers false
// and memcmp does not read past it. A match says nothing about the version or the other fields;
// ParseHeader checks those.
bool HasHeaderMagic(std::span<const uint8_t> bytes)
{
    return bytes.size() >= kHeaderMagic.size() &&
           std::memcmp(bytes.data(), kHeaderMagic.data(), kHeaderMagic.size()) == 0;
}

// Writes the fields as they are, without checking them. key_wrap.cpp feeds the first 92 bytes of
// this result to GCM both when wrapping and when unwrapping, so moving or re-encoding a public
// field would stop existing images from unlocking.
std::array<uint8_t, kHeaderBytes> SerializeHeader(const ImageHeader& header)
{
    // Starts as zeros: the tag ends at 136 + 16 = 152, and nothing below writes the bytes from
    // there on.
    std::array<uint8_t, kHeaderBytes> out{};
    uint8_t* p = out.data();
    std::memcpy(p, kHeaderMagic.data(), kHeaderMagic.size());
    PutLe<uint16_t>(p + 8, header.version);
    PutLe<uint16_t>(p + 10, static_cast<uint16_t>(kHeaderBytes));
    PutLe<uint32_t>(p + 12, header.flags);
    PutLe<uint64_t>(p + 16, header.dataOffset);
    PutLe<uint64_t>(p + 24, header.dataLength);
    PutLe<uint32_t>(p + 32, header.cipher);
    PutLe<uint32_t>(p + 36, header.kdf);
    PutLe<uint64_t>(p + 40, header.scrypt.n);
    PutLe<uint32_t>(p + 48, header.scrypt.r);
    PutLe<uint32_t>(p + 52, header.scrypt.p);
    std::memcpy(p + 56, header.salt.data(), kSaltBytes);
    PutLe<uint32_t>(p + 88, header.wrap);
    std::memcpy(p + 92, header.nonce.data(), kNonceBytes);
    std::memcpy(p + 104, header.wrapped.data(), kWrappedBytes);
    std::memcpy(p + 136, header.tag.data(), kTagBytes);
    return out;
}

// With the defaults (N = 2^17, r = 8, p = 1) this is 1024 * 131075 = 134,220,800 bytes, about 128
// MiB.
uint64_t ScryptMemory(const ScryptParameters& parameters)
{
    // libcrypto's own accounting: 128·r·(N + 2) for V and 128·r·p for B.
    return 128 * uint64_t{parameters.r} * (parameters.n + 2 + parameters.p);
}

std::string CheckScryptParameters(const ScryptParameters& parameters)
{
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 12 & 11 is 8. Zero
    // would pass that test too, so n < 2 refuses it, along with 1.
    if (parameters.n < 2 || (parameters.n & (parameters.n - 1)) != 0) {
        return "scrypt N must be a power of two";
    }
    // Bounding the values before ScryptMemory keeps its product far from overflow: at these limits
    // it is about 2^37.
    if (parameters.n > (uint64_t{1} << 24) || parameters.r == 0 || parameters.r > 64 || parameters.p == 0 ||
        parameters.p > 16) {
        return "scrypt parameters are outside what marovel accepts (N up to 2^24, r 1..64, p 1..16)";
    }
    // Can refuse values that pass the bounds above: N = 2^20 with r = 8 and p = 1 comes to 3072
    // bytes over the limit, while N = 2^19 passes.
    if (ScryptMemory(parameters) > kMaxScryptMemory) {
        return "scrypt parameters would need more than 1 GiB of memory";
    }
    return {};
}

std::optional<ImageHeader> ParseHeader(std::span<const uint8_t> bytes, std::string* problem)
{
    auto fail = [problem](std::string why) -> std::optional<ImageHeader> {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    if (!HasHeaderMagic(bytes)) {
        return fail("the file has no Marovel header (it is a plain image or a headerless encrypted one)");
    }
    // The magic needs only 8 bytes, so a truncated file can get this far. Past this check every
    // fixed offset read below is inside the span.
    if (bytes.size() < kHeaderBytes) {
        return fail("the header is cut short");
    }
    const uint8_t* p = bytes.data();
    ImageHeader header;
    header.version = GetLe<uint16_t>(p + 8);
    // Checked before the later fields are read, because the offsets used for them are those of
    // version 1.
    if (header.version != kHeaderVersion) {
        return fail("the header has format version " + std::to_string(header.version) +
                    ", which this marovel does not know; use a newer marovel");
    }
    if (GetLe<uint16_t>(p + 10) != kHeaderBytes) {
        return fail("the header length field is not 256");
    }
    header.flags = GetLe<uint32_t>(p + 12);
    header.dataOffset = GetLe<uint64_t>(p + 16);
    header.dataLength = GetLe<uint64_t>(p + 24);
    header.cipher = GetLe<uint32_t>(p + 32);
    header.kdf = GetLe<uint32_t>(p + 36);
    header.scrypt.n = GetLe<uint64_t>(p + 40);
    header.scrypt.r = GetLe<uint32_t>(p + 48);
    header.scrypt.p = GetLe<uint32_t>(p + 52);
    std::memcpy(header.salt.data(), p + 56, kSaltBytes);
    header.wrap = GetLe<uint32_t>(p + 88);
    std::memcpy(header.nonce.data(), p + 92, kNonceBytes);
    std::memcpy(header.wrapped.data(), p + 104, kWrappedBytes);
    std::memcpy(header.tag.data(), p + 136, kTagBytes);

    if ((header.flags & 1) == 0) {
        return fail("the header does not mark the data as encrypted");
    }
    // 4096 and 8192 pass; 0 fails the first test and 6000 the second, with remainder 1904.
    if (header.dataOffset < kDefaultDataOffset || header.dataOffset % 4096 != 0) {
        return fail("the header's data offset " + std::to_string(header.dataOffset) +
                    " is not a multiple of 4096 past the header");
    }
    if (header.cipher != 1) {
        return fail("the header names data cipher " + std::to_string(header.cipher) + ", which is unknown");
    }
    if (header.kdf != 1) {
        return fail("the header names key derivation " + std::to_string(header.kdf) + ", which is unknown");
    }
    if (header.wrap != 1) {
        return fail("the header names key wrap " + std::to_string(header.wrap) + ", which is unknown");
    }
    // Done before the header is returned, so key derivation from a parsed header works with
    // bounded N, r and p.
    std::string scryptProblem = CheckScryptParameters(header.scrypt);
    if (!scryptProblem.empty()) {
        return fail("the header's " + scryptProblem);
    }
    return header;
}

}  // namespace marovel::image
