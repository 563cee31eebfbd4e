/*
 * Draws one terminal line over and over, each time from the latest byte count and the time since
 * construction. Update stores the count and redraws at limited intervals, Syncing redraws at once,
 * and Finish, which the destructor also calls, writes the closing line. Line turns plain numbers
 * into text and touches no state, so it can be called without a bar. The console is held by
 * reference and must outlive the bar.
 */
#include "cli/ui/progress_bar.h"

#include <cstdio>

#include "cli/ui/size_text.h"

namespace marovel::ui {
namespace {

constexpr int kWidth = 28;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
// Before this much time has been measured a rate is noise (the first
// request, a cache filling), and a time left from it is worse.
constexpr double kFirstEstimateAfter = 1.0;

// Rounds to the nearest second, so 59.6 gives 01:00. Minutes are not split into hours: 3725
// seconds give 62:05.
std::string Clock(double seconds)
{
    long total = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof(text), "%02ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

ProgressBar::ProgressBar(const Console& console, std::string label, uint64_t total)
    : console_(console),
      label_(std::move(label)),
      total_(total),
      active_(console.interactive && total > 0),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_)
{
}

ProgressBar::~ProgressBar()
{
    Finish();
}

void ProgressBar::Update(uint64_t done)
{
    last_ = done;
    if (!active_) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // The first call draws at once since drawn_ is false. A call skipped here has still stored its
    // count in last_, so the next drawing shows it.
    if (drawn_ && now - lastDraw_ < kRedrawEvery) {
        return;
    }
    lastDraw_ = now;
    Draw(nullptr);
}

void ProgressBar::Syncing()
{
    if (active_) {
        Draw("syncing");
    }
}

void ProgressBar::Finish()
{
    // Makes the destructor's call do nothing after an explicit Finish, so the closing line is
    // written once.
    if (finished_) {
        return;
    }
    finished_ = true;
    if (active_ && drawn_) {
        Draw("done");
        console_.err << std::endl;
    }
}

// For 25 MiB of 100 MiB after 5 seconds, the fraction 0.25 gives 25% and 7 of 28 marks, the rate
// is 5.0 MiB/s, and the remaining 75 MiB give 00:15 left.
std::string ProgressBar::Line(const std::string& label, uint64_t done, uint64_t total, double elapsed,
                              const char* state)
{
    const bool final = state != nullptr && std::string(state) == "done";
    const bool measured = elapsed >= kFirstEstimateAfter || final;
    const double rate = measured && elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string text = "  " + label + " ";
    if (total == kOpenEnded) {
        text += FormatSize(done);
    } else {
        double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        // Without the limit, done above total would make kWidth - filled negative, and the cast to
        // size_t would ask for a huge string.
        fraction = fraction > 1.0 ? 1.0 : fraction;
        // 100% only once the data is on stable storage.
        int percent = static_cast<int>(fraction * 100);
        if (percent == 100 && !final) {
            percent = 99;
        }
        const int filled = static_cast<int>(fraction * kWidth);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '.');
        char number[8];
        std::snprintf(number, sizeof(number), "%3d%%", percent);
        text += "[" + bar + "] " + number;
    }
    if (measured) {
        text += "  " + FormatRate(rate);
    }
    if (final) {
        text += "  " + Clock(elapsed) + " total";
    } else if (state != nullptr) {
        text += "  " + std::string(state) + "...";
    } else if (measured && rate > 0 && total != kOpenEnded) {
        // min keeps the unsigned subtraction from wrapping when done passes total; the time left
        // is then 00:00.
        text += "  " + Clock(static_cast<double>(total - std::min(done, total)) / rate) + " left";
    }
    return text;
}

void ProgressBar::Draw(const char* state)
{
    drawn_ = true;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // The carriage return overwrites the previous line, and the trailing spaces cover its end when
    // the new one is a little shorter. With no newline, the flush is what makes it appear.
    console_.err << "\r" << Line(label_, last_, total_, elapsed, state) << "   " << std::flush;
}

}  // namespace marovel::ui
