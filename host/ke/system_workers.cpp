// The system worker threads. A thread is added whenever an item is queued
// while none is idle, so an item that blocks (an unmount waiting for other
// devices' work items) never holds up the ones queued after it. Threads live
// until the process ends.
#include "host/ke/system_workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"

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
        queue_.push_back(std::move(work));
        ++unfinished_;
        if (queue_.size() > idle_) {
            // Every thread is busy or already has an item to take.
            ++idle_;
            std::thread([this] { Run(); }).detach();
        } else {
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
        std::unique_lock<std::mutex> lock(mutex_);
        for (bool first = true;; first = false) {
            if (!first) {
                ++idle_;  // a new thread was counted idle when it was started
            }
            workAvailable_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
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
    std::deque<std::function<void()>> queue_;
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
