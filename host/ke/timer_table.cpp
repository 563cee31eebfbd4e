// The timer table. One host thread, started with the first set timer, sleeps
// until the earliest due time and signals what has expired, as the real
// kernel's clock interrupt does. Timers are few (the driver sets one at a
// time), so the earliest is found by a scan.
#include "host/ke/timer_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

#include "host/ke/clock.h"
#include "host/ke/dispatcher.h"
#include "host/test_control.h"

namespace host::ke {
namespace {

// How many timers are set, written under the dispatcher lock: a pool free
// (which asks whether it frees a set timer) needs no lock while none is.
std::atomic<std::size_t> setTimers{0};

class TimerTable {
public:
    static TimerTable& Instance()
    {
        // Never destroyed: its thread runs until the process ends.
        static TimerTable* table = new TimerTable;
        return *table;
    }

    bool Insert(PKTIMER timer, long long due)
    {
        bool wasSet = timers_.erase(timer) != 0;
        timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
        timers_.insert(timer);
        setTimers.store(timers_.size(), std::memory_order_release);
        if (!threadStarted_) {
            threadStarted_ = true;
            std::thread([this] { Run(); }).detach();
        }
        Dispatcher::Instance().WakeTimerThread();
        return wasSet;
    }

    bool Remove(PKTIMER timer)
    {
        bool wasSet = timers_.erase(timer) != 0;
        setTimers.store(timers_.size(), std::memory_order_release);
        return wasSet;
    }

    bool Contains(const KTIMER* timer) const { return timers_.count(const_cast<PKTIMER>(timer)) != 0; }

    bool AnyIn(std::uintptr_t begin, std::uintptr_t end) const
    {
        for (PKTIMER timer : timers_) {
            auto first = reinterpret_cast<std::uintptr_t>(timer);
            auto last = first + sizeof(KTIMER);
            if (first < end && begin < last) {
                return true;
            }
        }
        return false;
    }

    std::vector<long long> DueTimes() const
    {
        std::vector<long long> due;
        for (PKTIMER timer : timers_) {
            due.push_back(static_cast<long long>(timer->DueTime.QuadPart));
        }
        std::sort(due.begin(), due.end());
        return due;
    }

private:
    TimerTable() = default;

    void Run()
    {
        Dispatcher& dispatcher = Dispatcher::Instance();
        std::unique_lock<std::mutex> lock(dispatcher.Lock());
        for (;;) {
            long long now = clock::Now100ns();
            long long earliest = Dispatcher::kNoDeadline;
            bool expired = false;
            for (auto it = timers_.begin(); it != timers_.end();) {
                PKTIMER timer = *it;
                auto due = static_cast<long long>(timer->DueTime.QuadPart);
                if (due <= now) {
                    timer->Header.SignalState = 1;
                    it = timers_.erase(it);
                    expired = true;
                    continue;
                }
                if (earliest == Dispatcher::kNoDeadline || due < earliest) {
                    earliest = due;
                }
                ++it;
            }
            if (expired) {
                setTimers.store(timers_.size(), std::memory_order_release);
                dispatcher.SignalWaiters();
            }
            dispatcher.TimerSleep(lock, earliest);
        }
    }

    std::set<PKTIMER> timers_;  // dispatcher lock
    bool threadStarted_ = false;
};

}  // namespace

bool SetTimer(PKTIMER timer, long long due)
{
    return TimerTable::Instance().Insert(timer, due);
}

bool CancelTimer(PKTIMER timer)
{
    return TimerTable::Instance().Remove(timer);
}

bool IsTimerSet(const KTIMER* timer)
{
    return TimerTable::Instance().Contains(timer);
}

bool AnySetTimerIn(const void* begin, std::size_t length)
{
    // A timer the caller set before this call is counted already; one that
    // another thread sets in memory being freed is that thread's fault, which
    // the lock would not catch reliably either.
    if (setTimers.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    auto first = reinterpret_cast<std::uintptr_t>(begin);
    return TimerTable::Instance().AnyIn(first, first + length);
}

std::vector<long long> SetTimerDueTimes()
{
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    return TimerTable::Instance().DueTimes();
}

}  // namespace host::ke
