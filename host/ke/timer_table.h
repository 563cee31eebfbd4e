// The set timers and the timer thread that expires them. A set timer is in
// the table from KeSetTimerEx until it expires or is cancelled; its due time
// (absolute platform time, 100-ns units) is kept in its own DueTime field.
#pragma once

#include <cstddef>
#include <vector>

#include "ke.h"

namespace host::ke {

// Dispatcher lock held for these three.
// Sets `timer` to expire at `due`; returns whether it was already set.
bool SetTimer(PKTIMER timer, long long due);
// Takes `timer` out of the table; returns whether it was set.
bool CancelTimer(PKTIMER timer);
bool IsTimerSet(const KTIMER* timer);

// Whether a set timer lies (wholly or partly) in [begin, begin + length).
// Takes the dispatcher lock, unless no timer is set at all; any thread.
bool AnySetTimerIn(const void* begin, std::size_t length);

}  // namespace host::ke
