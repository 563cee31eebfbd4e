// Binary SIDs.
#include "host/security/binary_sid.h"

namespace host::security {

std::size_t BinarySidLength(const SidValue& sid)
{
    // Counts from the array's offset because sizeof(SID) already includes one sub-authority. Two
    // sub-authorities take 8 + 2 * 4 = 16 bytes.
    return offsetof(SID, SubAuthority) + sizeof(ULONG) * sid.subAuthorities.size();
}

void WriteBinarySid(const SidValue& sid, PISID destination)
{
    destination->Revision = kSidRevision;
    destination->SubAuthorityCount = static_cast<UCHAR>(sid.subAuthorities.size());
    for (int i = 0; i < 6; ++i) {
        // Most significant byte first: authority 5 is stored as five zero bytes and then 5.
        destination->IdentifierAuthority.Value[i] = static_cast<UCHAR>(sid.authority >> (8 * (5 - i)));
    }
    // The record declares one sub-authority; the others follow it in the
    // caller's buffer, so they are reached through the address, not the array.
    auto* subAuthorities = reinterpret_cast<unsigned char*>(destination) + offsetof(SID, SubAuthority);
    for (std::size_t i = 0; i < sid.subAuthorities.size(); ++i) {
        ULONG value = sid.subAuthorities[i];
        __builtin_memcpy(subAuthorities + i * sizeof(ULONG), &value, sizeof(value));
    }
}

// The length is taken from the SID's own count, so `sid` must point to readable memory for every
// sub-authority it declares.
std::optional<SidValue> ReadBinarySid(const SID* sid)
{
    // Tested before any sub-authority is read, so the count bounds the loop below.
    if (sid->Revision != kSidRevision || sid->SubAuthorityCount > kMaxSubAuthorities) {
        return std::nullopt;
    }
    SidValue value;
    for (int i = 0; i < 6; ++i) {
        value.authority = (value.authority << 8) | sid->IdentifierAuthority.Value[i];
    }
    const auto* subAuthorities = reinterpret_cast<const unsigned char*>(sid) + offsetof(SID, SubAuthority);
    for (std::size_t i = 0; i < sid->SubAuthorityCount; ++i) {
        ULONG sub;
        // Copying bytes puts no alignment demand on the address.
        __builtin_memcpy(&sub, subAuthorities + i * sizeof(ULONG), sizeof(sub));
        value.subAuthorities.push_back(sub);
    }
    return value;
}

}  // namespace host::security
