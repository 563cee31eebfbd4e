// Bounded adaptive spinning before a thread blocks: the hand-offs of one
// request (the sender waiting for its completion, a system worker waiting
// for the next work item) are often over in tens of microseconds, less than
// a sleep and a wake-up cost. A sleeping thread's wake-up is dear on a
// virtual machine (an idle virtual processor must be woken first: 100 µs
// and more), so a spin that ends a little too early costs far more than it
// saves.
//
// Each waiting site keeps, per thread, a running estimate of how long its
// waits take until the awaited thing happens: measured by the spin itself,
// or, after a sleep, up to the moment the waker signalled, never up to the
// moment the sleeper woke (a slow wake-up would otherwise teach the site to
// sleep, and sleeping would keep it so). It spins for up to twice that plus
// some slack for jitter, never more than kMaxSpin; when its waits take
// longer than kMaxSpin (1 MiB writes, an idle disk) it spins only kMinSpin,
// so the price is paid only where it buys a wake-up. One long wait moves the
// estimate by a bounded step. A spinner yields its processor every
// kYieldEvery, so a thread it waits for that was woken onto the same
// processor is not held up for the whole budget (and other processes get
// the processor back on a loaded machine). On a single processor
// spinning only delays the thread being waited for, so it is off.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace host::ke {

class SpinBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::nanoseconds kMaxSpin{150'000};
    static constexpr std::chrono::nanoseconds kMinSpin{2'000};
    static constexpr std::chrono::nanoseconds kSlack{20'000};
    static constexpr std::chrono::nanoseconds kYieldEvery{20'000};

    // Spins until `ready()` holds or the budget runs out; returns whether it
    // held. A caller that then blocks reports the wait's end with Signalled.
    template <typename Ready>
    bool Spin(Ready&& ready)
    {
        return SpinChecking<31, false>(ready);
    }

    // The same for a `ready()` that is a system call (a receive that does
    // not block, waiting for another process): it costs more than a clock
    // reading, so the clock is read after every one, and the spinner yields
    // after every one too. The thread that is to send what it waits for (or
    // the next link of the chain: a client woken by this process's reply)
    // is often woken onto this very processor; without the yield it would
    // wait up to kYieldEvery per hop, which costs more than the spin saves.
    // With nothing else runnable here the yield returns at once.
    template <typename Ready>
    bool SpinOnCalls(Ready&& ready)
    {
        return SpinChecking<0, true>(ready);
    }

    // The wait that began with the last Spin ended, after a sleep, when the
    // waker signalled at `signalled` (its own clock reading).
    void Signalled(Clock::time_point signalled) { Learn(std::max(signalled - start_, Clock::duration::zero())); }

private:
    // `ClockMask`: the clock is read when the round's number has these bits
    // set; `Polite`: a yield after every clock reading.
    template <unsigned ClockMask, bool Polite, typename Ready>
    bool SpinChecking(Ready& ready)
    {
        start_ = Clock::now();
        if (!Enabled()) {
            return ready();
        }
        std::chrono::nanoseconds budget = estimate_ > kMaxSpin
                                              ? kMinSpin
                                              : std::min<std::chrono::nanoseconds>(2 * estimate_ + kSlack, kMaxSpin);
        auto deadline = start_ + budget;
        auto nextYield = start_ + kYieldEvery;
        for (unsigned i = 0;; ++i) {
            if (ready()) {
                Learn(Clock::now() - start_);
                return true;
            }
            Pause();
            // The clock is read every few rounds only: it costs more than a check.
            if ((i & ClockMask) != ClockMask) {
                continue;
            }
            auto now = Clock::now();
            if (now >= deadline) {
                return false;
            }
            // The thread being waited for may be runnable on this very
            // processor (the scheduler tends to wake a thread where its waker
            // or its last run was): now and then the spinner lets it run,
            // else it would wait for the whole budget. With nothing else
            // runnable here the yield returns at once.
            if constexpr (Polite) {
                std::this_thread::yield();
            } else if (now >= nextYield) {
                std::this_thread::yield();
                nextYield = Clock::now() + kYieldEvery;
            }
        }
    }

    void Learn(std::chrono::nanoseconds took)
    {
        took = std::min<std::chrono::nanoseconds>(took, 2 * kMaxSpin);
        estimate_ = (3 * estimate_ + took) / 4;
    }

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
