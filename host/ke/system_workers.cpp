// The system worker threads. A thread is added whenever an item is queued
// while none is idle, so an item that blocks (an unmount waiting for other
// devices' work items) never holds up the ones queued after it. Threads live
// until the process ends.
//
// An idle worker first spins a little for the next item (host/ke/spin_wait.h;
// up to half the processors' worth of spinners at a time), since a request's
// work item often follows the previous one within microseconds; then it
// sleeps. Queueing wakes a sleeper only when the spinners are fewer than the
// items waiting.
#include "host/ke/system_workers.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"
#include "host/ke/spin_wait.h"

namespace host::workers {
namespace {

thread_local bool onWorkerThread = false;

class WorkerPool {
public:
    static WorkerPool& Instance()
    {
        // Never destroyed: its threads run until the process ends.
        static WorkerPool* pool = new WorkerPool;
        return *pool;
    }

    void Queue(std::function<void()> work)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(Item{std::move(work), ke::SpinBudget::Clock::now()});
            unfinished_.fetch_add(1);
            std::uint64_t now = counts_.fetch_add(kOneUnclaimed, std::memory_order_acq_rel) + kOneUnclaimed;
            if (Unclaimed(now) > Idle(now)) {
                // Every thread is busy or already has an item to take.
                counts_.fetch_add(kOneIdle, std::memory_order_acq_rel);
                std::thread([this] { Run(); }).detach();
            } else {
                wake = Unclaimed(now) > spinning_.load(std::memory_order_acquire);
            }
        }
        // Woken after the lock is let go: a sleeper woken while it is held
        // would at once block on it again, which costs both threads two more
        // system calls and the sleeper a second wake-up. Nothing is lost: the
        // item was counted under the lock, so a worker about to sleep either
        // saw it or is asleep by now.
        if (wake) {
            workAvailable_.notify_one();
        }
    }

    void Drain()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An item that drains waits for every other item, not for itself.
        unsigned long self = onWorkerThread ? 1 : 0;
        drainingItems_ += self;
        drainers_.fetch_add(1);
        allDone_.wait(lock, [this] { return unfinished_.load() == drainingItems_; });
        drainers_.fetch_sub(1);
        drainingItems_ -= self;
    }

private:
    WorkerPool() = default;

    // Idle workers that may spin at once: enough for several disks' work
    // items to follow their previous ones without a wake-up each, and never
    // more than half the processors.
    static unsigned MaxSpinners()
    {
        static const unsigned most = std::max(1u, std::thread::hardware_concurrency() / 2);
        return most;
    }

    // Claims one queued item for the calling worker, which then pops one
    // under the lock: spinners race for items here, without the lock, so
    // the ones that lose go on spinning instead of queueing on the lock.
    // The claim takes one item and one idle thread off together, so that a
    // queueing thread never counts a claimed item's worker as idle.
    bool TryClaim()
    {
        std::uint64_t now = counts_.load(std::memory_order_acquire);
        while (Unclaimed(now) != 0) {
            if (counts_.compare_exchange_weak(now, now - kOneUnclaimed - kOneIdle, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }

    // counts_: idle threads in the high half, unclaimed items in the low.
    static constexpr std::uint64_t kOneUnclaimed = 1;
    static constexpr std::uint64_t kOneIdle = std::uint64_t{1} << 32;
    static std::uint64_t Unclaimed(std::uint64_t counts) { return counts & 0xFFFFFFFFu; }
    static std::uint64_t Idle(std::uint64_t counts) { return counts >> 32; }

    // Returns once the calling worker holds a claim on a queued item: spins
    // for one first (once per idle spell, while few others spin), then sleeps.
    void AwaitClaim(ke::SpinBudget& spin)
    {
        if (TryClaim()) {
            return;
        }
        if (spinning_.load(std::memory_order_relaxed) < MaxSpinners()) {
            spinning_.fetch_add(1, std::memory_order_acq_rel);
            bool spun = spin.Spin([this] { return TryClaim(); });
            // Counted off before the lock is taken: an item queued from here
            // on wakes a sleeper, and one queued before is seen below.
            spinning_.fetch_sub(1, std::memory_order_acq_rel);
            if (spun) {
                return;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!TryClaim()) {
            workAvailable_.wait(lock, [this] { return TryClaim(); });
            spin.Signalled(queue_.front().queuedAt);
        }
    }

    void Run()
    {
        // Host threads start at PASSIVE_LEVEL and act as the system; nothing
        // to set up for either. A new thread was counted idle when started.
        onWorkerThread = true;
        ke::SpinBudget spin;
        for (;;) {
            AwaitClaim(spin);
            std::function<void()> work;
            {
                // Items are popped only after they are claimed: one is here.
                std::lock_guard<std::mutex> guard(mutex_);
                work = std::move(queue_.front().work);
                queue_.pop_front();
            }
            work();
            if (CurrentIrql() != PASSIVE_LEVEL) {
                BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL,
                         "a work item returned at IRQL " + DescribeIrql(CurrentIrql()));
            }
            work = nullptr;  // release what the item captured before counting it done
            counts_.fetch_add(kOneIdle, std::memory_order_acq_rel);
            // Counted done without the lock unless someone drains: either the
            // drainer sees the count fall or this thread sees the drainer.
            unfinished_.fetch_sub(1);
            if (drainers_.load() != 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                allDone_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable allDone_;
    struct Item {
        std::function<void()> work;
        ke::SpinBudget::Clock::time_point queuedAt;  // what a worker woken for it learns from
    };
    std::deque<Item> queue_;
    // Queued items no worker has claimed yet, and threads neither holding a
    // claim nor running an item (see TryClaim).
    std::atomic<std::uint64_t> counts_{0};
    std::atomic<unsigned> spinning_{0};         // idle workers spinning now
    std::atomic<unsigned long> unfinished_{0};  // queued or running
    std::atomic<unsigned> drainers_{0};         // threads in Drain
    unsigned long drainingItems_ = 0;           // items running Drain themselves
};

}  // namespace

void Queue(std::function<void()> work)
{
    WorkerPool::Instance().Queue(std::move(work));
}

void Drain()
{
    WorkerPool::Instance().Drain();
}

}  // namespace host::workers
