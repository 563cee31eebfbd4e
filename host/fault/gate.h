// Gates: a test holds the n-th call of a platform routine where it consults
// the fault plan, waits until that call has arrived there, and releases it.
// Races are staged by these events instead of by real-time delays. A gate
// is passed where the plan watches calls, so it holds only while counting is
// on (host/fault/fault_plan.h; every test binary turns it on).
#pragma once

#include <string_view>

namespace host::fault {

// The n-th call (1-based) of `routine` from now waits at its gate until
// Release. One gate per routine.
void HoldOnCall(std::string_view routine, unsigned n);
// Returns true once the gated call is waiting; false if none arrives within
// a minute (the test then fails instead of hanging).
bool WaitUntilHeld(std::string_view routine);
// Lets the held call go on, or lets the gated call pass when it comes.
void Release(std::string_view routine);
// Releases every gate (the fault plan's Reset calls it).
void ReleaseAll();

// Where ShouldFail and Observe stop a gated call.
void PassGate(std::string_view routine);

}  // namespace host::fault
