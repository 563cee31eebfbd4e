// The fault plan: any platform routine the driver calls can be told to fail
// with a chosen status on its n-th call from now, or be held at a gate. Every
// exported routine consults the plan right after its IRQL check:
//
//     host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
//     NTSTATUS injected;
//     if (host::fault::ShouldFail("ZwClose", &injected)) return injected;
//
// Routines that return a pointer return NULL on an injected failure; routines
// that return nothing only count and pass gates (Observe): a failure planned
// for one of them never fires.
//
// The plan watches calls (counts them, records them, applies rules) only
// while something asks it to: a rule armed, a recording on, or counting
// turned on (the test binaries turn it on at start). Otherwise, in the
// daemon and the benchmark, a consultation is one atomic load.
#pragma once

#include <atomic>
#include <string_view>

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

// The gates (host/fault/gate.cpp): where ShouldFail and Observe stop a
// gated call, and the release of every gate that Reset does.
void PassGate(std::string_view routine);
void ReleaseAll();

// The plan's controls are in host/test_control.h.

}  // namespace host::fault
