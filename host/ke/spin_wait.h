// Bounded adaptive spinning before a thread blocks: the hand-offs of one
// request (the sender waiting for its completion, a system worker waiting
// for the next work item) are often over in tens of microseconds, less than
// a sleep and a wake-up cost. Each waiting site keeps, per thread, a running
// estimate of how long its waits take, sleeps included: it spins for up to
// twice that, never more than kMaxSpin, and when its waits take longer than
// kMaxSpin (1 MiB writes, a loaded machine) it spins only kMinSpin, so the
// price is paid only where it buys a wake-up. On a single processor
// spinning only delays the thread being waited for, so it is off.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace host::ke {

class SpinBudget {
public:
    static constexpr std::chrono::nanoseconds kMaxSpin{150'000};
    static constexpr std::chrono::nanoseconds kMinSpin{2'000};

    // Spins until `ready()` holds or the budget runs out; returns whether it
    // held. A caller that then blocks reports the whole wait with Waited.
    template <typename Ready>
    bool Spin(Ready&& ready)
    {
        start_ = Clock::now();
        if (!Enabled()) {
            return ready();
        }
        std::chrono::nanoseconds budget =
            estimate_ > kMaxSpin ? kMinSpin : std::clamp<std::chrono::nanoseconds>(2 * estimate_, kMinSpin, kMaxSpin);
        auto deadline = start_ + budget;
        for (unsigned i = 0;; ++i) {
            if (ready()) {
                Learn(Clock::now() - start_);
                return true;
            }
            Pause();
            // The clock is read every few rounds only: it costs more than a check.
            if ((i & 31) == 31 && Clock::now() >= deadline) {
                return false;
            }
        }
    }

    // The wait that began with the last Spin has ended (after a sleep).
    void Waited() { Learn(Clock::now() - start_); }

private:
    using Clock = std::chrono::steady_clock;

    void Learn(std::chrono::nanoseconds took) { estimate_ = (3 * estimate_ + took) / 4; }

    static bool Enabled()
    {
        static const bool enabled = std::thread::hardware_concurrency() > 1;
        return enabled;
    }
    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    Clock::time_point start_;
    std::chrono::nanoseconds estimate_{kMaxSpin / 2};
};

}  // namespace host::ke
