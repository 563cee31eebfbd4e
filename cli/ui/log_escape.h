// Text for a log: what a client or user supplied, with every control
// character (C0, DEL, C1, and the Unicode line and paragraph separators)
// as \xNN or \uNNNN, so that it cannot start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace marovel::ui {

std::string EscapeForLog(std::string_view text);

}  // namespace marovel::ui
