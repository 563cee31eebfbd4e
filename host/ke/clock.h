// The host clock: the time base of every platform timer and timed wait. A
// test may speed it up or step it (host/test_control.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host::clock {

// Platform time since the host started, in 100-ns units, as the platform counts.
long long Now100ns();

// Real time that `platform100ns` of platform time takes at the current
// speed-up; while frozen, a wait without end (Advance wakes it).
std::chrono::nanoseconds ToRealTime(long long platform100ns);

}  // namespace host::clock
