// A small text file read whole: a table of the kernel's (/proc, /sys) or a
// program's log.
#pragma once

#include <string>

namespace marovel::ui {

// The file's text; empty when it cannot be read.
std::string TextOfFile(const std::string& path);

}  // namespace marovel::ui
