// The SDDL subset devices are protected with: a DACL ("D:", optionally
// protected with "P") of allow and deny ACEs without inheritance flags or
// object types, rights as two-letter codes or a hex mask, SIDs as aliases or
// "S-1-..." strings. Everything else is refused with STATUS_INVALID_PARAMETER,
// as the platform refuses a descriptor string it cannot convert.
#include <cctype>
#include <charconv>
#include <optional>
#include <string>

#include "host/security/security_descriptor.h"
#include "host/security/sid_text.h"

namespace host::security {
namespace {

struct RightCode {
    std::string_view code;
    ACCESS_MASK mask;
};

constexpr RightCode kRightCodes[] = {
    {"GA", GENERIC_ALL},     {"GR", GENERIC_READ},      {"GW", GENERIC_WRITE},      {"GX", GENERIC_EXECUTE},
    {"SD", DELETE},          {"RC", READ_CONTROL},      {"WD", WRITE_DAC},          {"WO", WRITE_OWNER},
    {"FA", FILE_ALL_ACCESS}, {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE}, {"FX", FILE_GENERIC_EXECUTE},
};

std::optional<ACCESS_MASK> ParseHexRights(std::string_view digits)
{
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    ACCESS_MASK mask = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 16);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;  // more than 32 bits
    }
    return mask;
}

std::optional<ACCESS_MASK> ParseRights(std::string_view text)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return ParseHexRights(text.substr(2));
    }
    if (text.empty() || text.size() % 2 != 0) {
        return std::nullopt;
    }
    ACCESS_MASK mask = 0;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        std::string_view code = text.substr(at, 2);
        bool known = false;
        for (const RightCode& right : kRightCodes) {
            if (code == right.code) {
                mask |= right.mask;
                known = true;
                break;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return mask;
}

// One "(type;flags;rights;object;inherited object;sid)" without the parens.
std::optional<Ace> ParseAce(std::string_view body)
{
    std::string_view fields[6];
    std::size_t count = 0;
    while (true) {
        std::size_t semicolon = body.find(';');
        if (count == 6) {
            return std::nullopt;  // a seventh field
        }
        fields[count++] = body.substr(0, semicolon);
        if (semicolon == std::string_view::npos) {
            break;
        }
        body.remove_prefix(semicolon + 1);
    }
    if (count != 6) {
        return std::nullopt;
    }
    Ace ace;
    if (fields[0] == "A") {
        ace.allow = true;
    } else if (fields[0] == "D") {
        ace.allow = false;
    } else {
        return std::nullopt;  // audit, alarm and object ACEs are not in the subset
    }
    // Inheritance and audit flags mean nothing on a device, which has no
    // children; the subset takes none.
    if (!fields[1].empty() || !fields[3].empty() || !fields[4].empty()) {
        return std::nullopt;
    }
    std::optional<ACCESS_MASK> mask = ParseRights(fields[2]);
    std::optional<std::string> sid = CanonicalSid(fields[5]);
    if (!mask || !sid) {
        return std::nullopt;
    }
    ace.mask = *mask;
    ace.sid = std::move(*sid);
    return ace;
}

}  // namespace

NTSTATUS ParseSddl(std::u16string_view sddl, SecurityDescriptorPtr* descriptor)
{
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *descriptor = nullptr;
    std::string text;
    text.reserve(sddl.size());
    for (char16_t c : sddl) {
        if (c == 0 || c > 0x7E) {
            return STATUS_INVALID_PARAMETER;  // SDDL is printable ASCII
        }
        text += static_cast<char>(c);
    }

    std::string_view rest = text;
    if (rest.substr(0, 2) != "D:") {
        return STATUS_INVALID_PARAMETER;
    }
    rest.remove_prefix(2);
    auto result = std::make_shared<SecurityDescriptor>();
    result->sddl = std::u16string(sddl);
    if (!rest.empty() && rest.front() == 'P') {
        result->daclProtected = true;
        rest.remove_prefix(1);
    }
    while (!rest.empty()) {
        if (rest.front() != '(') {
            return STATUS_INVALID_PARAMETER;
        }
        std::size_t close = rest.find(')');
        if (close == std::string_view::npos) {
            return STATUS_INVALID_PARAMETER;
        }
        std::string_view body = rest.substr(1, close - 1);
        if (body.find('(') != std::string_view::npos) {
            return STATUS_INVALID_PARAMETER;
        }
        std::optional<Ace> ace = ParseAce(body);
        if (!ace) {
            return STATUS_INVALID_PARAMETER;
        }
        result->dacl.push_back(std::move(*ace));
        rest.remove_prefix(close + 1);
    }
    *descriptor = std::move(result);
    return STATUS_SUCCESS;
}

}  // namespace host::security
