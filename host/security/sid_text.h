// SIDs in text form: the aliases the descriptors use (SY, BA, WD, AU, RC)
// and "S-1-<authority>-<sub>..." strings, brought to one canonical spelling
// so that two spellings of one SID compare equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::security {

// A SID's value: its identifier authority (48 bits) and sub-authorities.
struct SidValue {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subAuthorities;

    bool operator==(const SidValue&) const = default;
};

// The platform's limit on sub-authorities.
constexpr std::size_t kMaxSubAuthorities = 15;

// The value of "S-1-..." text, or of an alias; nullopt for anything else
// (another revision, a missing or oversized number, more than 15
// sub-authorities, trailing text).
std::optional<SidValue> ParseSidText(std::string_view text);

// "S-1-5-18": decimal authority below 2^32, else 0x and twelve hex digits.
std::string SidText(const SidValue& sid);

// The canonical spelling: the alias of a well-known SID, else "S-1-..." with
// no leading zeros. nullopt when the text is no SID.
std::optional<std::string> CanonicalSid(std::string_view text);

// The SIDs of host ids: S-1-22-1-<uid> and S-1-22-2-<gid>.
SidValue UnixUserSid(std::uint32_t uid);
SidValue UnixGroupSid(std::uint32_t gid);

}  // namespace host::security
