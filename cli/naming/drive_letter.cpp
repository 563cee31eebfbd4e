#include "cli/naming/drive_letter.h"

namespace marovel::naming {

std::optional<char> DriveLetterOf(std::string_view text)
{
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    char first = text[0];
    bool upper = first >= 'A' && first <= 'Z';
    bool lower = first >= 'a' && first <= 'z';
    if (!upper && !lower) {
        return std::nullopt;
    }
    // E, E:, E:\ .
    if (text.size() >= 2 && text[1] != ':') {
        return std::nullopt;
    }
    if (text.size() == 3 && text[2] != '\\') {
        return std::nullopt;
    }
    return lower ? static_cast<char>(first - 'a' + 'A') : first;
}

}  // namespace marovel::naming
