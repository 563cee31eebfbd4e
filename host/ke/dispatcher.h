// The dispatcher lock: one lock over the state of every event and timer, as
// the real kernel has, and the condition on which waiting threads sleep. The
// objects themselves are the caller's memory; the host keeps in them only
// what their fields hold (type, signal state, due time).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "ke.h"

namespace host::ke {

// DISPATCHER_HEADER.Type of the objects the host knows, with the real kernel's values.
enum ObjectType : UCHAR {
    kNotificationEventObject = 0,
    kSynchronizationEventObject = 1,
    kNotificationTimerObject = 8,
    kSynchronizationTimerObject = 9,
};

class Dispatcher {
public:
    static Dispatcher& Instance();

    std::mutex& Lock() { return mutex_; }

    // Wakes every waiter to look at the objects again. Dispatcher lock held.
    void SignalWaiters() { waiters_.notify_all(); }

    // Sleeps until `satisfied()` holds or platform time reaches `deadline`
    // (100-ns units; kNoDeadline: none). Returns whether it was satisfied.
    // Dispatcher lock held on entry and exit; released while sleeping.
    static constexpr long long kNoDeadline = -1;
    bool WaitUntil(std::unique_lock<std::mutex>& lock, long long deadline, const std::function<bool()>& satisfied);

    // Sleeps on the timer thread's condition until woken or until `deadline`.
    void TimerSleep(std::unique_lock<std::mutex>& lock, long long deadline);
    void WakeTimerThread() { timerThread_.notify_all(); }

    // The clock's speed changed: every sleeper recomputes its deadline.
    void TimeChanged();

private:
    Dispatcher() = default;

    std::mutex mutex_;
    std::condition_variable waiters_;
    std::condition_variable timerThread_;
};

// Whether the object is signalled, consuming the signal of a synchronization
// object (it auto-resets on a satisfied wait). Dispatcher lock held.
bool TrySatisfyWait(DISPATCHER_HEADER* header);

}  // namespace host::ke
