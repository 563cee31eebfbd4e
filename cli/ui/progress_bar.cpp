#include "cli/ui/progress_bar.h"

#include <cstdio>

#include "cli/ui/size_text.h"

namespace marovel::ui {
namespace {

constexpr int kWidth = 28;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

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
    if (drawn_ && now - lastDraw_ < kRedrawEvery && done < total_) {
        return;
    }
    lastDraw_ = now;
    Draw(done, false);
}

void ProgressBar::Finish()
{
    if (finished_) {
        return;
    }
    finished_ = true;
    if (active_ && drawn_) {
        Draw(last_, true);
        console_.err << std::endl;
    }
}

void ProgressBar::Draw(uint64_t done, bool final)
{
    drawn_ = true;
    double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
    fraction = fraction > 1.0 ? 1.0 : fraction;
    int filled = static_cast<int>(fraction * kWidth);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    char percent[8];
    std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
    std::string tail;
    if (final) {
        tail = Clock(elapsed) + " total";
    } else if (rate > 0) {
        tail = Clock(static_cast<double>(total_ - std::min(done, total_)) / rate) + " left";
    }
    console_.err << "\r  " << label_ << " [" << bar << "] " << percent << "  " << FormatRate(rate) << "  " << tail
                 << "   " << std::flush;
}

}  // namespace marovel::ui
