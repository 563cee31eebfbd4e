// The host clock. Platform time advances `factor` times as fast as the
// steady real-time clock; changing the factor rebases, so platform time never
// jumps or runs backwards.
#include "host/ke/clock.h"

#include <cmath>

#include "host/ke/bugcheck.h"
#include "host/ke/dispatcher.h"
#include "host/test_control.h"

namespace host::clock {
namespace {

using RealClock = std::chrono::steady_clock;

struct ClockState {
    std::mutex mutex;
    RealClock::time_point realBase = RealClock::now();
    long long platformBase = 0;  // platform time at realBase, 100-ns units
    double factor = 1.0;
    bool frozen = false;  // platform time stays at platformBase
};

ClockState& State()
{
    // Never destroyed: timer and worker threads may read the clock while the
    // process exits.
    static ClockState* state = new ClockState;
    return *state;
}

long long NowLocked(ClockState& state, RealClock::time_point real)
{
    if (state.frozen) {
        return state.platformBase;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(real - state.realBase);
    return state.platformBase + static_cast<long long>(static_cast<double>(elapsed.count()) * state.factor / 100.0);
}

}  // namespace

long long Now100ns()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return NowLocked(state, RealClock::now());
}

void SetSpeedup(double factor)
{
    if (!(factor > 0.0) || !std::isfinite(factor)) {
        Unsupported("host::clock::SetSpeedup", "a speed-up that is not a positive number");
    }
    {
        ClockState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        RealClock::time_point real = RealClock::now();
        state.platformBase = NowLocked(state, real);
        state.realBase = real;
        state.factor = factor;
        state.frozen = false;
    }
    // Waits in progress computed their real-time deadlines at the old speed.
    ke::Dispatcher::Instance().TimeChanged();
}

void Freeze()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.platformBase = NowLocked(state, RealClock::now());
    state.frozen = true;
}

void Advance(long long platform100ns)
{
    {
        ClockState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.frozen || platform100ns < 0) {
            Unsupported("host::clock::Advance", "a step of a clock that is not frozen, or a step back");
        }
        state.platformBase += platform100ns;
    }
    // Every sleeper looks at the new time.
    ke::Dispatcher::Instance().TimeChanged();
}

double Speedup()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.factor;
}

std::chrono::nanoseconds ToRealTime(long long platform100ns)
{
    if (platform100ns <= 0) {
        return std::chrono::nanoseconds(0);
    }
    // A wait of centuries is a wait without end; keep it representable.
    constexpr double kLongest = 1e18;
    ClockState& state = State();
    double factor;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.frozen) {
            return std::chrono::nanoseconds(static_cast<long long>(kLongest));
        }
        factor = state.factor;
    }
    double ns = static_cast<double>(platform100ns) * 100.0 / factor;
    return std::chrono::nanoseconds(static_cast<long long>(ns < kLongest ? ns : kLongest));
}

}  // namespace host::clock
