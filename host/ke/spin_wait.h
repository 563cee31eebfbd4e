// Bounded adaptive spinning before a thread blocks: the hand-offs of one
// request (the sender waiting for its completion, a system worker waiting
// for the next work item) are often over in a few microseconds, far less
// than a sleep and a wake-up cost. Each waiting site keeps a budget per
// thread: a spin that ends in success lets the next one spin up to twice as
// long as it took (up to kMaxSpin), a spin that runs out halves the budget
// (down to kMinSpin), so a site whose waits are long (1 MiB writes) soon
// spins only briefly. On a single processor, spinning only delays the thread
// being waited for, so it is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace host::ke {

class SpinBudget {
public:
    static constexpr std::chrono::nanoseconds kMaxSpin{150'000};
    static constexpr std::chrono::nanoseconds kMinSpin{2'000};

    // Spins until `ready()` holds or the budget runs out; returns whether it held.
    template <typename Ready>
    bool Spin(Ready&& ready)
    {
        if (!Enabled()) {
            return ready();
        }
        auto start = Clock::now();
        auto deadline = start + budget_;
        for (unsigned i = 0;; ++i) {
            if (ready()) {
                auto took = Clock::now() - start;
                budget_ = std::min<std::chrono::nanoseconds>(kMaxSpin, std::max<std::chrono::nanoseconds>(kMinSpin, 2 * took));
                return true;
            }
            Pause();
            // The clock is read every few rounds only: it costs more than a check.
            if ((i & 31) == 31 && Clock::now() >= deadline) {
                budget_ = std::max<std::chrono::nanoseconds>(kMinSpin, budget_ / 2);
                return false;
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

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

    std::chrono::nanoseconds budget_ = kMaxSpin;
};

}  // namespace host::ke
