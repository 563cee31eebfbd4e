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
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "nt_base.h"

namespace host::fault {

bool ShouldFail(std::string_view routine, NTSTATUS* status);
void Observe(std::string_view routine);

// Test controls.
void Reset();
// The n-th call (1-based) of `routine` from now fails with `status`.
void FailOnCall(std::string_view routine, unsigned n, NTSTATUS status);
// Every call of `routine` from now fails with `status`, until Reset.
void FailAlways(std::string_view routine, NTSTATUS status);
// The n-th call (0: every call) of `routine` from now sleeps `delay` (real
// time) before it does its work.
void DelayOnCall(std::string_view routine, unsigned n, std::chrono::milliseconds delay);
// Calls of `routine` counted since the last Reset.
unsigned CallCount(std::string_view routine);
// Whether `routine` has been seen asking ShouldFail since the process began
// (Observe-only routines cannot fail). Reset does not forget it; a sweep uses
// it to skip the calls of a recording that cannot fail.
bool CanFail(std::string_view routine);
// Records the routines called, in order, between the two calls (sweeps:
// fail each call of a recorded sequence in turn).
void StartRecording();
std::vector<std::string> StopRecording();

}  // namespace host::fault
