// Where a command writes: results to `out`, messages and progress to `err`.
// `interactive` says whether err is a terminal, which is when progress bars
// and waiting indicators are drawn.
#pragma once

#include <ostream>
#include <string>

namespace marovel::ui {

struct Console {
    std::ostream& out;
    std::ostream& err;
    bool interactive = false;

    // "marovel: text" on err.
    void Note(const std::string& text) const;
};

// The process's own console (std::cout, std::cerr; interactive when stderr
// is a terminal).
Console& ProcessConsole();

}  // namespace marovel::ui
