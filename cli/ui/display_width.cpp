/*
 * Measures how many terminal columns a UTF-8 string takes, decoding it one character at a time and
 * adding up wcwidth's answers. The calling thread's locale is switched for the loop and put back
 * afterwards. A byte that cannot be decoded counts as one column, and decoding resumes at the next
 * byte.
 */
#include "cli/ui/display_width.h"

#include <locale.h>
#include <wchar.h>

#include <cstdint>

namespace marovel::ui {
namespace {

// The next character of `text` from `at`, or nothing (a stray byte).
bool NextCharacter(const std::string& text, size_t* at, char32_t* character)
{
    const auto lead = static_cast<unsigned char>(text[*at]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || *at + length > text.size()) {
        return false;
    }
    // The mask keeps the lead byte's payload bits. For E2 82 AC, length is 3 and 0xE2 & 0x0F gives
    // 2; the two following bytes make it 0x82, then 0x20AC.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[*at + i]);
        if ((next & 0xC0) != 0x80) {
            return false;
        }
        value = (value << 6) | (next & 0x3F);
    }
    *at += length;
    *character = value;
    return true;
}

}  // namespace

size_t DisplayWidth(const std::string& text)
{
    // The width table of C.UTF-8 whatever the user's locale is.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Null if newlocale failed; each decoded character then counts as one column.
    const locale_t previous = utf8 != static_cast<locale_t>(nullptr) ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        char32_t character = 0;
        if (!NextCharacter(text, &at, &character)) {
            ++at;
            ++width;
            continue;
        }
        const int columns = utf8 != static_cast<locale_t>(nullptr) ? wcwidth(static_cast<wchar_t>(character)) : 1;
        // wcwidth returns -1 for control characters, counted as one; a combining mark's 0 stands.
        width += columns < 0 ? 1 : static_cast<size_t>(columns);
    }
    if (previous != static_cast<locale_t>(nullptr)) {
        uselocale(previous);
    }
    return width;
}

}  // namespace marovel::ui
