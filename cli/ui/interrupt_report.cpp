#include "cli/ui/interrupt_report.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace marovel::ui {
namespace {

// The handler may only touch these: the text is made before it is armed.
std::atomic<uint64_t> gDone{0};
char gWhat[512];
size_t gWhatLength = 0;
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void Say(const char* text, size_t length)
{
    while (length > 0) {
        ssize_t wrote = write(STDERR_FILENO, text, length);
        if (wrote <= 0) {
            return;
        }
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

void OnSignal(int signal)
{
    char digits[24];
    size_t at = sizeof(digits);
    uint64_t value = gDone.load();
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const char prefix[] = "\nmarovel: interrupted: ";
    Say(prefix, sizeof(prefix) - 1);
    Say(digits + at, sizeof(digits) - at);
    Say(gWhat, gWhatLength);
    // Then the signal does what it would have done.
    sigaction(signal, &gPrevious[signal == SIGINT ? 0 : 1], nullptr);
    raise(signal);
}

}  // namespace

InterruptReport::InterruptReport(const std::string& what)
{
    const std::string text = " bytes " + what + "\n";
    gWhatLength = std::min(text.size(), sizeof(gWhat));
    std::memcpy(gWhat, text.data(), gWhatLength);
    gDone = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int i = 0; i < 2; ++i) {
        sigaction(kSignals[i], &action, &gPrevious[i]);
        // A signal the process was told to ignore (a background job's
        // SIGINT) stays ignored.
        if (gPrevious[i].sa_handler == SIG_IGN) {
            sigaction(kSignals[i], &gPrevious[i], nullptr);
        }
    }
}

InterruptReport::~InterruptReport()
{
    for (int i = 0; i < 2; ++i) {
        sigaction(kSignals[i], &gPrevious[i], nullptr);
    }
}

void InterruptReport::Done(uint64_t bytes)
{
    gDone = bytes;
}

}  // namespace marovel::ui
