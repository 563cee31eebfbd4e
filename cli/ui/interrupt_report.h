// What a transfer says when Ctrl-C (SIGINT) or SIGTERM ends it, as dd does:
// how many bytes were done. The signal still ends the process as it would
// have (the shell sees it killed by that signal).
#pragma once

#include <cstdint>
#include <string>

namespace marovel::ui {

class InterruptReport {
public:
    // "read from E:" -> "marovel: interrupted: 1048576 bytes read from E:".
    explicit InterruptReport(const std::string& what);
    ~InterruptReport();  // the signals' handling as it was
    InterruptReport(const InterruptReport&) = delete;
    InterruptReport& operator=(const InterruptReport&) = delete;

    // The bytes done so far.
    void Done(uint64_t bytes);
};

}  // namespace marovel::ui
