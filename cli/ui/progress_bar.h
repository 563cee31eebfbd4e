// A progress bar with rate and time left, drawn on err only when it is a
// terminal; elsewhere it stays silent, so logs and pipes get no carriage
// returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/ui/console.h"

namespace marovel::ui {

class ProgressBar {
public:
    ProgressBar(const Console& console, std::string label, uint64_t total);
    ~ProgressBar();  // finishes the line if it was drawn
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(uint64_t done);
    void Finish();

private:
    void Draw(uint64_t done, bool final);

    const Console& console_;
    std::string label_;
    uint64_t total_;
    bool active_;
    bool drawn_ = false;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    uint64_t last_ = 0;
};

}  // namespace marovel::ui
