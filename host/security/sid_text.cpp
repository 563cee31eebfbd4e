// SID text, the well-known aliases and who holds which SID.
#include "host/security/sid_text.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "host/security/security_descriptor.h"

namespace host::security {
namespace {

// Turns SID text into numeric values and back, and answers membership questions by comparing
// canonical text. An alias or an "S-1-..." string is parsed to a SidValue, then rendered again, as
// the alias where the table has one, so different spellings of one SID end as the same string.
// HoldsSid depends on that: after canonicalising, plain string equality is enough. The alias table
// is constant and serves both directions, and no call leaves state behind for another.
struct WellKnownSid {
    std::string_view alias;
    std::uint64_t authority;
    std::array<std::uint32_t, 2> subAuthorities;
    // How many slots of subAuthorities are in use. "WD" has {0, 0} with a count of 1, so it is
    // S-1-1-0 and not S-1-1-0-0.
    std::size_t count;
};

constexpr WellKnownSid kWellKnown[] = {
    {"SY", 5, {18, 0}, 1},    // Local System
    {"BA", 5, {32, 544}, 2},  // BUILTIN\Administrators
    {"WD", 1, {0, 0}, 1},     // Everyone
    {"AU", 5, {11, 0}, 1},    // Authenticated Users
    {"RC", 5, {12, 0}, 1},    // Restricted Code
};

SidValue ValueOf(const WellKnownSid& known)
{
    SidValue value;
    value.authority = known.authority;
    value.subAuthorities.assign(known.subAuthorities.begin(), known.subAuthorities.begin() + known.count);
    return value;
}

// Consumes the leading decimal digits and leaves the rest in `text`; on failure `text` is not
// advanced. A value too large for Number fails rather than wraps: 4294967296 is refused as a
// 32-bit sub-authority.
template <typename Number>
bool TakeNumber(std::string_view& text, Number* number)
{
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return false;  // a digit first: no sign, no space
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
    if (error != std::errc()) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool TakeAuthority(std::string_view& text, std::uint64_t* authority)
{
    // A bare "0x" does not enter this branch: TakeNumber takes its 0 and leaves the "x", which
    // ParseSidText then refuses because it is not a dash.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front()))) {
            return false;
        }
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *authority, 16);
        if (error != std::errc()) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    } else if (!TakeNumber(text, authority)) {
        return false;
    }
    // A SID's authority field is six bytes wide, so larger values have no binary form.
    return *authority < (std::uint64_t{1} << 48);
}

}  // namespace

std::optional<SidValue> ParseSidText(std::string_view text)
{
    for (const WellKnownSid& known : kWellKnown) {
        if (text == known.alias) {
            return ValueOf(known);
        }
    }
    if (text.size() < 4 || text.substr(0, 4) != "S-1-") {
        return std::nullopt;
    }
    text.remove_prefix(4);
    SidValue value;
    if (!TakeAuthority(text, &value.authority)) {
        return std::nullopt;
    }
    // Each round takes a dash and a number, so "S-1-5-" fails while "S-1-5" parses with no
    // sub-authorities. The limit is tested before the push, so the list cannot exceed
    // kMaxSubAuthorities.
    while (!text.empty()) {
        if (text.front() != '-' || value.subAuthorities.size() == kMaxSubAuthorities) {
            return std::nullopt;
        }
        text.remove_prefix(1);
        std::uint32_t sub = 0;
        if (!TakeNumber(text, &sub)) {
            return std::nullopt;
        }
        value.subAuthorities.push_back(sub);
    }
    return value;
}

std::string SidText(const SidValue& sid)
{
    std::string text = "S-1-";
    // From 2^32 upwards the authority is written as twelve hex digits, 0x000100000000 for 2^32
    // itself, a form TakeAuthority reads back.
    if (sid.authority < (std::uint64_t{1} << 32)) {
        text += std::to_string(sid.authority);
    } else {
        char hex[20];
        std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(sid.authority));
        text += hex;
    }
    for (std::uint32_t sub : sid.subAuthorities) {
        text += '-';
        text += std::to_string(sub);
    }
    return text;
}

std::optional<std::string> CanonicalSid(std::string_view text)
{
    std::optional<SidValue> value = ParseSidText(text);
    if (!value) {
        return std::nullopt;
    }
    // Compares values, not spellings: "S-1-5-32-544" and "S-1-0x5-32-544" both come back as "BA".
    for (const WellKnownSid& known : kWellKnown) {
        if (*value == ValueOf(known)) {
            return std::string(known.alias);
        }
    }
    return SidText(*value);
}

SidValue UnixUserSid(std::uint32_t uid)
{
    return SidValue{22, {1, uid}};
}

// The leading 2, against 1 for users, keeps a gid from matching a uid of the same number.
SidValue UnixGroupSid(std::uint32_t gid)
{
    return SidValue{22, {2, gid}};
}

std::string UserSidOf(const Identity& who)
{
    return who.IsSystem() ? std::string("SY") : SidText(UnixUserSid(who.uid));
}

bool HoldsSid(const Identity& who, std::string_view sid)
{
    // Without this step "S-1-1-0" would miss the alias tests below. Text that does not parse is
    // held by nobody.
    std::optional<std::string> canonical = CanonicalSid(sid);
    if (!canonical) {
        return false;
    }
    const std::string& name = *canonical;
    if (name == "WD" || name == "AU") {
        return true;  // everyone here is an authenticated user
    }
    if (name == "SY") {
        return who.IsSystem();
    }
    if (name == "BA") {
        return who.IsAdministrator();
    }
    if (name == "RC") {
        return false;  // no identity here runs with a restricted token
    }
    // Must precede the uid and gid comparison, which would otherwise match the ids the system
    // identity took from the process.
    if (who.IsSystem()) {
        return false;  // the system's token holds no host user or group SIDs
    }
    if (name == SidText(UnixUserSid(who.uid)) || name == SidText(UnixGroupSid(who.gid))) {
        return true;
    }
    for (gid_t group : who.groups) {
        if (name == SidText(UnixGroupSid(group))) {
            return true;
        }
    }
    return false;
}

}  // namespace host::security
