// The fault plan: any platform routine the driver calls can be told to fail
// with a chosen status on its n-th call from now, or be delayed. Every
// exported routine consults the plan right after its IRQL check:
//
//     host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
//     NTSTATUS injected;
//     if (host::fault::ShouldFail("ZwClose", &injected)) return injected;
//
// Routines that return a pointer return NULL on an injected failure; routines
// that return nothing only count and delay (Observe): a failure planned for
// one of them never fires.
//
// The plan watches calls (counts them, records them, applies rules) only
// while something asks it to: a rule armed, a recording on, or counting
// turned on (the test binaries turn it on at start). Otherwise, in the
// daemon and the benchmark, a consultation is one atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "nt_base.h"

namespace host::fault {

namespace detail {
// Whether any call must reach the plan's lock: a rule, a recording or counting.
inline std::atomic<bool> watching{false};
bool ShouldFailWatched(std::string_view routine, NTSTATUS* status);
void ObserveWatched(std::string_view routine);
}  // namespace detail

inline bool ShouldFail(std::string_view routine, NTSTATUS* status)
{
    if (!detail::watching.load(std::memory_order_acquire)) {
        return false;
    }
    return detail::ShouldFailWatched(routine, status);
}

inline void Observe(std::string_view routine)
{
    if (detail::watching.load(std::memory_order_acquire)) {
        detail::ObserveWatched(routine);
    }
}

// Test controls.
// Counts every call from now on (and keeps the routines that can fail), so
// that CallCount and CanFail answer; the test binaries' main turns it on.
void CountCalls(bool on);
// Forgets the rules, the counts and the recording (counting stays as set).
void Reset();
// The n-th call (1-based) of `routine` from now fails with `status`.
void FailOnCall(std::string_view routine, unsigned n, NTSTATUS status);
// Every call of `routine` from now fails with `status`, until Reset.
void FailAlways(std::string_view routine, NTSTATUS status);
// The n-th call (0: every call) of `routine` from now sleeps `delay` (real
// time) before it does its work.
void DelayOnCall(std::string_view routine, unsigned n, std::chrono::milliseconds delay);
// Calls of `routine` counted since the last Reset (while calls were watched).
unsigned CallCount(std::string_view routine);
// Whether `routine` has been seen asking ShouldFail since the process began,
// while calls were watched (Observe-only routines cannot fail). Reset does not forget it; a sweep uses
// it to skip the calls of a recording that cannot fail.
bool CanFail(std::string_view routine);
// Records the routines called, in order, between the two calls (sweeps:
// fail each call of a recorded sequence in turn).
void StartRecording();
std::vector<std::string> StopRecording();

}  // namespace host::fault
