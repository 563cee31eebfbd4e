/*
 * Makes one pass over the bytes, replacing control characters with visible escapes and copying all
 * else unchanged, malformed UTF-8 included. It matches the encoded byte patterns directly instead
 * of decoding the text.
 */
#include "cli/ui/log_escape.h"

#include <cstdio>

namespace marovel::ui {
namespace {

std::string Escape(unsigned value, bool unicode)
{
    char text[8];
    std::snprintf(text, sizeof(text), unicode ? "\\u%04X" : "\\x%02X", value);
    return text;
}

}  // namespace

std::string EscapeForLog(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes past the end read as 0, which matches no sequence below, so one cut short is
        // copied as it stands.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c < 0x20 || c == 0x7F) {
            out += Escape(c, false);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1: U+0080 to U+009F (NEL among them)
            out += Escape(next, true);
            ++i;
        } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
            // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028.
            out += Escape(0x2000u + third - 0x80u, true);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace marovel::ui
