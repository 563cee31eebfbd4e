// The system worker threads. A thread is added whenever an item is queued
// while none is idle, so an item that blocks (an unmount waiting for other
// devices' work items) never holds up the ones queued after it. Threads live
// until the process ends.
//
// An idle worker first spins a little for the next item (one spinner at a
// time: host/ke/spin_wait.h), since a request's work item often follows the
// previous one within microseconds; then it sleeps. Queueing wakes a
// sleeper only when no worker spins.
#include "host/ke/system_workers.h"

#include <atomic>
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
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(Item{std::move(work), ke::SpinBudget::Clock::now()});
        queued_.store(queue_.size(), std::memory_order_release);
        ++unfinished_;
        if (queue_.size() > idle_) {
            // Every thread is busy or already has an item to take.
            ++idle_;
            std::thread([this] { Run(); }).detach();
        } else if (queue_.size() > (spinning_.load(std::memory_order_acquire) ? 1u : 0u)) {
            workAvailable_.notify_one();
        }
    }

    void Drain()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // An item that drains waits for every other item, not for itself.
        unsigned long self = onWorkerThread ? 1 : 0;
        drainingItems_ += self;
        allDone_.wait(lock, [this] { return unfinished_ == drainingItems_; });
        drainingItems_ -= self;
    }

private:
    WorkerPool() = default;

    void Run()
    {
        // Host threads start at PASSIVE_LEVEL and act as the system; nothing
        // to set up for either.
        onWorkerThread = true;
        ke::SpinBudget spin;
        std::unique_lock<std::mutex> lock(mutex_);
        for (bool first = true;; first = false) {
            if (!first) {
                ++idle_;  // a new thread was counted idle when it was started
            }
            if (queue_.empty() && !spinning_.load(std::memory_order_relaxed)) {
                spinning_.store(true, std::memory_order_release);
                lock.unlock();
                bool spun = spin.Spin([this] { return queued_.load(std::memory_order_acquire) != 0; });
                lock.lock();
                spinning_.store(false, std::memory_order_release);
                if (!spun) {
                    workAvailable_.wait(lock, [this] { return !queue_.empty(); });
                    spin.Signalled(queue_.front().queuedAt);
                }
            }
            workAvailable_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            std::function<void()> work = std::move(queue_.front().work);
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            lock.unlock();
            work();
            if (CurrentIrql() != PASSIVE_LEVEL) {
                BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL,
                         "a work item returned at IRQL " + DescribeIrql(CurrentIrql()));
            }
            work = nullptr;  // release what the item captured before counting it done
            lock.lock();
            if (--unfinished_ <= drainingItems_) {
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
    std::atomic<std::size_t> queued_{0};   // queue_.size(), read without the lock by a spinner
    std::atomic<bool> spinning_{false};    // an idle worker spins (written under the lock)
    unsigned long unfinished_ = 0;  // queued or running
    unsigned long idle_ = 0;           // threads waiting for an item
    unsigned long drainingItems_ = 0;  // items running Drain themselves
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
