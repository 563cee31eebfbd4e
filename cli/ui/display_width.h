// How many terminal columns a UTF-8 text takes, so tables line up when a
// path holds accented letters or wide characters.
#pragma once

#include <string>

namespace marovel::ui {

// Each character's width as the C.UTF-8 locale gives it (wide ones 2,
// combining marks 0); a byte that is not UTF-8, or a character without a
// width, counts 1.
size_t DisplayWidth(const std::string& text);

}  // namespace marovel::ui
