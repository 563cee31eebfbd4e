// The dispatcher lock and the sleeps on it. Deadlines are in platform time;
// each sleep converts the time left to real time at the current speed-up and
// checks the platform clock again on waking.
#include "host/ke/dispatcher.h"

#include "host/ke/clock.h"

namespace host::ke {

Dispatcher& Dispatcher::Instance()
{
    // Never destroyed: threads may still wait on it while the process exits.
    static Dispatcher* dispatcher = new Dispatcher;
    return *dispatcher;
}

bool Dispatcher::WaitUntil(std::unique_lock<std::mutex>& lock, long long deadline,
                           const std::function<bool()>& satisfied)
{
    for (;;) {
        if (satisfied()) {
            return true;
        }
        if (deadline == kNoDeadline) {
            waiters_.wait(lock);
            continue;
        }
        long long now = clock::Now100ns();
        if (now >= deadline) {
            return false;
        }
        waiters_.wait_for(lock, clock::ToRealTime(deadline - now));
    }
}

void Dispatcher::TimerSleep(std::unique_lock<std::mutex>& lock, long long deadline)
{
    if (deadline == kNoDeadline) {
        timerThread_.wait(lock);
        return;
    }
    long long now = clock::Now100ns();
    if (now < deadline) {
        timerThread_.wait_for(lock, clock::ToRealTime(deadline - now));
    }
}

void Dispatcher::TimeChanged()
{
    std::lock_guard<std::mutex> guard(mutex_);
    waiters_.notify_all();
    timerThread_.notify_all();
}

bool TrySatisfyWait(DISPATCHER_HEADER* header)
{
    if (header->SignalState <= 0) {
        return false;
    }
    if (header->Type == kSynchronizationEventObject || header->Type == kSynchronizationTimerObject) {
        header->SignalState = 0;
    }
    return true;
}

}  // namespace host::ke
