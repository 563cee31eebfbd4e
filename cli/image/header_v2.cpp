// Serialising and checking the version-2 header (layout in header_v2.h).
#include "cli/image/header_v2.h"

#include <openssl/sha.h>

#include <cstring>

#include "cli/image/little_endian.h"

namespace marovel::image {
namespace {

// Converts a HeaderV2 to its 1152 stored bytes and back, refusing bytes that break the layout's
// rules. Writing goes through SerializeSlot for the slot table and ends with the checksum, which
// covers what was written before it. Reading checks magic, size, version and checksum first, then
// the fields, then runs ParseSlot and CheckSlot on one slot after another. The MAC is carried
// through in both directions but neither computed nor compared here, since that takes the data
// key.
bool AllZero(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            return false;
        }
    }
    return true;
}

// Copies the fields as they stand and leaves judging them to CheckSlot. The cast keeps a kind
// outside the enum, so that CheckSlot can name the number. The reserved bytes at 4 and 124 have no
// place in KeySlot, which is why CheckSlot takes the raw bytes as well.
KeySlot ParseSlot(const uint8_t* p)
{
    KeySlot slot;
    slot.kind = static_cast<SlotKind>(GetLe<uint32_t>(p));
    slot.addedAt = GetLe<uint64_t>(p + 8);
    slot.scrypt.n = GetLe<uint64_t>(p + 16);
    slot.scrypt.r = GetLe<uint32_t>(p + 24);
    slot.scrypt.p = GetLe<uint32_t>(p + 28);
    std::memcpy(slot.salt.data(), p + 32, kSaltBytes);
    std::memcpy(slot.nonce.data(), p + 64, kNonceBytes);
    std::memcpy(slot.wrapped.data(), p + 76, kWrappedBytes);
    std::memcpy(slot.tag.data(), p + 108, kTagBytes);
    return slot;
}

// Why a slot cannot be used, or empty.
std::string CheckSlot(const uint8_t* p, const KeySlot& slot)
{
    // Empty slots are left to the switch, which wants all 128 bytes zero and has its own message
    // for them.
    if (slot.kind != SlotKind::Empty && (!AllZero(p + 4, 4) || !AllZero(p + 124, 4))) {
        return "its reserved bytes are not zero";
    }
    switch (slot.kind) {
    case SlotKind::Empty: return AllZero(p, kSlotBytes) ? std::string() : "an empty slot holds bytes";
    case SlotKind::Passphrase: {
        std::string problem = CheckScryptParameters(slot.scrypt);
        return problem.empty() ? std::string() : problem;
    }
    case SlotKind::KeyFile:
        // A key-file slot needs no scrypt run, so its parameters and salt have no meaning and must
        // be zero.
        if (slot.scrypt.n != 0 || slot.scrypt.r != 0 || slot.scrypt.p != 0 || !AllZero(slot.salt.data(), kSaltBytes)) {
            return "a key-file slot carries scrypt fields";
        }
        return {};
    }
    // Reached for a stored number outside the enum, such as 7, which the cast in ParseSlot lets
    // through.
    return "unknown slot kind " + std::to_string(static_cast<uint32_t>(slot.kind));
}

}  // namespace

size_t HeaderV2::UsedSlots() const
{
    size_t used = 0;
    for (const KeySlot& slot : slots) {
        used += slot.kind != SlotKind::Empty ? 1 : 0;
    }
    return used;
}

// An empty slot gives 128 zero bytes even when its other members hold leftovers, because CheckSlot
// refuses an empty slot with any byte set. For the other kinds the zeroed array supplies the
// reserved bytes.
std::array<uint8_t, kSlotBytes> SerializeSlot(const KeySlot& slot)
{
    std::array<uint8_t, kSlotBytes> out{};
    if (slot.kind == SlotKind::Empty) {
        return out;
    }
    uint8_t* p = out.data();
    PutLe<uint32_t>(p, static_cast<uint32_t>(slot.kind));
    PutLe<uint64_t>(p + 8, slot.addedAt);
    PutLe<uint64_t>(p + 16, slot.scrypt.n);
    PutLe<uint32_t>(p + 24, slot.scrypt.r);
    PutLe<uint32_t>(p + 28, slot.scrypt.p);
    std::memcpy(p + 32, slot.salt.data(), kSaltBytes);
    std::memcpy(p + 64, slot.nonce.data(), kNonceBytes);
    std::memcpy(p + 76, slot.wrapped.data(), kWrappedBytes);
    std::memcpy(p + 108, slot.tag.data(), kTagBytes);
    return out;
}

// Checks nothing: the fields are written as they stand, so a header with bad values serialises and
// is refused only by ParseHeaderV2. Reserved bytes 48 to 63 keep the zeros the array starts with.
HeaderV2Bytes SerializeHeaderV2(const HeaderV2& header)
{
    HeaderV2Bytes out{};
    uint8_t* p = out.data();
    std::memcpy(p, kHeaderMagic.data(), kHeaderMagic.size());
    PutLe<uint16_t>(p + 8, kHeaderVersion2);
    PutLe<uint16_t>(p + 10, static_cast<uint16_t>(kHeaderV2Bytes));
    PutLe<uint32_t>(p + 12, header.cipher);
    PutLe<uint32_t>(p + 16, header.wrap);
    PutLe<uint16_t>(p + 20, static_cast<uint16_t>(kSlotCount));
    PutLe<uint16_t>(p + 22, static_cast<uint16_t>(kSlotBytes));
    PutLe<uint64_t>(p + 24, header.dataOffset);
    PutLe<uint32_t>(p + 32, header.flags);
    PutLe<uint32_t>(p + 36, header.state);
    PutLe<uint64_t>(p + 40, header.dataLength);
    for (size_t i = 0; i < kSlotCount; ++i) {
        std::array<uint8_t, kSlotBytes> slot = SerializeSlot(header.slots[i]);
        // Slot 3 lands at 64 + 3 * 128 = 448, and slot 7 ends at 1088, where the MAC begins.
        std::memcpy(p + kSlotTableOffset + i * kSlotBytes, slot.data(), kSlotBytes);
    }
    std::memcpy(p + kHeaderMacOffset, header.mac.data(), header.mac.size());
    // This has to be the last write: the digest covers bytes 0 to 1119, MAC included, so a later
    // change to them would read back as damage.
    SHA256(p, kChecksumOffset, p + kChecksumOffset);
    return out;
}

std::optional<HeaderV2> ParseHeaderV2(std::span<const uint8_t> bytes, std::string* problem)
{
    auto fail = [problem](std::string why) -> std::optional<HeaderV2> {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    if (!HasHeaderMagic(bytes)) {
        return fail("the file has no Marovel header (it is a plain image or a headerless encrypted one)");
    }
    // The reads below use fixed offsets up to byte 1151 and rely on this check. Bytes past 1152
    // are ignored.
    if (bytes.size() < kHeaderV2Bytes) {
        return fail("the header is cut short");
    }
    const uint8_t* p = bytes.data();
    // Tested before the checksum, because the checksum's position at 1120 belongs to this
    // version's layout.
    if (GetLe<uint16_t>(p + 8) != kHeaderVersion2) {
        return fail("the header is not format version 2");
    }
    // The checksum first: a damaged header is reported as damaged, not by
    // whichever field the damage happened to hit.
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(p, kChecksumOffset, digest);
    if (std::memcmp(digest, p + kChecksumOffset, sizeof(digest)) != 0) {
        return fail(
            "the header's checksum does not match: the header is damaged (restore it from a backup with "
            "'marovel image header restore')");
    }
    if (GetLe<uint16_t>(p + 10) != kHeaderV2Bytes) {
        return fail("the header length field is not 1152");
    }
    HeaderV2 header;
    header.cipher = GetLe<uint32_t>(p + 12);
    header.wrap = GetLe<uint32_t>(p + 16);
    if (GetLe<uint16_t>(p + 20) != kSlotCount || GetLe<uint16_t>(p + 22) != kSlotBytes) {
        return fail("the header's slot table is not 8 slots of 128 bytes");
    }
    header.dataOffset = GetLe<uint64_t>(p + 24);
    header.flags = GetLe<uint32_t>(p + 32);
    header.state = GetLe<uint32_t>(p + 36);
    header.dataLength = GetLe<uint64_t>(p + 40);
    std::memcpy(header.mac.data(), p + kHeaderMacOffset, header.mac.size());
    if (header.cipher != 1) {
        return fail("the header names data cipher " + std::to_string(header.cipher) + ", which is unknown");
    }
    if (header.wrap != 1) {
        return fail("the header names key wrap " + std::to_string(header.wrap) + ", which is unknown");
    }
    if ((header.flags & kFlagEncrypted) == 0) {
        return fail("the header does not mark the data as encrypted");
    }
    // States 0 to 3 pass, so a header with an unfinished operation still parses and the caller
    // must look at the state; 4 is refused.
    if (header.state > kStateLastKnown) {
        return fail("the header records an operation (state " + std::to_string(header.state) +
                    ") this marovel does not know; use a newer marovel");
    }
    // A header in front of its data ends before it; a detached one is a
    // file of its own, and its data may begin at the image's first byte.
    if (header.dataOffset % 4096 != 0 || (!header.Detached() && header.dataOffset < kDefaultDataOffset)) {
        // An offset of 6144 fails either way, while 0 passes only for a detached header.
        return fail("the header's data offset " + std::to_string(header.dataOffset) +
                    (header.Detached() ? " is not a multiple of 4096" : " is not a multiple of 4096 past the header"));
    }
    if (!AllZero(p + 48, 16)) {
        return fail("the header's reserved bytes are not zero");
    }
    for (size_t i = 0; i < kSlotCount; ++i) {
        const uint8_t* at = p + kSlotTableOffset + i * kSlotBytes;
        header.slots[i] = ParseSlot(at);
        std::string slotProblem = CheckSlot(at, header.slots[i]);
        if (!slotProblem.empty()) {
            return fail("key slot " + std::to_string(i) + " cannot be used: " + slotProblem);
        }
    }
    // Without a used slot there is no wrapped copy of the data key to open.
    if (header.UsedSlots() == 0) {
        return fail("the header has no key slot in use");
    }
    return header;
}

}  // namespace marovel::image
