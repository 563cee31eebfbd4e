// The drive-letter grammar every client accepts for a disk: E, E: or E:\ ,
// in either case. The marovel command and the nbdkit plugin both read a
// target through it, so the two never disagree on what names a letter.
#pragma once

#include <optional>
#include <string_view>

namespace marovel::naming {

// The letter in upper case when the text is a drive letter; nothing for any
// other text (E:x, 1:, a mount point name).
std::optional<char> DriveLetterOf(std::string_view text);

}  // namespace marovel::naming
