// A progress bar with rate and time left, drawn on err only when it is a
// terminal; elsewhere it stays silent, so logs and pipes get no carriage
// returns. With a total it shows a bar and the time left; without one
// (input from a pipe) it shows the bytes done and the rate. The rate and
// time left appear only once a second's worth of data has been timed, so
// the first sample shows no guess; the final sync is shown as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/ui/console.h"

namespace marovel::ui {

class ProgressBar {
public:
    static constexpr uint64_t kOpenEnded = UINT64_MAX;

    // `total` 0: draw nothing; kOpenEnded: no bar, bytes and rate only.
    ProgressBar(const Console& console, std::string label, uint64_t total);
    ~ProgressBar();  // finishes the line if it was drawn
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(uint64_t done);
    // The data is written and is being synced to stable storage.
    void Syncing();
    void Finish();

    // What one redraw shows, for `done` bytes after `elapsed` seconds.
    static std::string Line(const std::string& label, uint64_t done, uint64_t total, double elapsed, const char* state);

private:
    void Draw(const char* state);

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
