// The signal handler may only make async-signal-safe calls, so the paths
// live in fixed buffers that are filled before the handler can see them and
// cleared (with the signals blocked) before they are reused.
#include "cli/image/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace marovel::image {
namespace {

constexpr int kSlots = 4;
constexpr size_t kPathBytes = 4096;

char gPaths[kSlots][kPathBytes];
volatile sig_atomic_t gUsed[kSlots];
std::mutex gMutex;
int gRegistered = 0;
struct sigaction gPrevious[2];
const int kSignals[2] = {SIGINT, SIGTERM};

void RemoveAndRaise(int signal)
{
    for (int i = 0; i < kSlots; ++i) {
        if (gUsed[i]) {
            unlink(gPaths[i]);
        }
    }
    // End the process as the signal would have: default action, raised again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

class BlockedSignals {
public:
    BlockedSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path)
{
    if (path.empty() || path.size() >= kPathBytes) {
        return;
    }
    std::lock_guard lock(gMutex);
    BlockedSignals blocked;
    for (int i = 0; i < kSlots; ++i) {
        if (!gUsed[i]) {
            std::memcpy(gPaths[i], path.c_str(), path.size() + 1);
            gUsed[i] = 1;
            slot_ = i;
            break;
        }
    }
    if (slot_ >= 0 && gRegistered++ == 0) {
        struct sigaction action {};
        action.sa_handler = RemoveAndRaise;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 2; ++i) {
            sigaction(kSignals[i], &action, &gPrevious[i]);
        }
    }
}

RemoveOnInterrupt::~RemoveOnInterrupt()
{
    if (slot_ < 0) {
        return;
    }
    std::lock_guard lock(gMutex);
    BlockedSignals blocked;
    gUsed[slot_] = 0;
    if (--gRegistered == 0) {
        for (int i = 0; i < 2; ++i) {
            sigaction(kSignals[i], &gPrevious[i], nullptr);
        }
    }
}

}  // namespace marovel::image
