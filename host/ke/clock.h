// The host clock: the time base of every platform timer and timed wait. A
// test may speed it up so that the driver's real delays (a 100 ms sleep,
// 200 retries) pass in a fraction of the time while the driver still asks
// for the real durations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host::clock {

// Platform time since the host started, in 100-ns units, as the platform counts.
long long Now100ns();

// Platform time runs `factor` times faster than real time (1: real time).
void SetSpeedup(double factor);
double Speedup();

// Test controls: Freeze stops platform time, which then moves only by
// Advance, so a test can step the driver's timed waits exactly; SetSpeedup
// lets it run again.
void Freeze();
void Advance(long long platform100ns);

// Real time that `platform100ns` of platform time takes at the current
// speed-up; while frozen, a wait without end (Advance wakes it).
std::chrono::nanoseconds ToRealTime(long long platform100ns);

}  // namespace host::clock
