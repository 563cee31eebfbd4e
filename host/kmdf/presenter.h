// The framework's presentation thread: the one thread that calls queue
// callbacks, raised to DISPATCH_LEVEL around each call as the platform may
// call them. A queue that can present a request joins the ready list; the
// thread takes queues from it in turn and presents one request of each.
//
// One thread for every queue: callbacks at DISPATCH_LEVEL must not block,
// so none holds up another for long, and the driver's real work runs on
// work items anyway.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace host::kmdf {

class IoQueue;

class Presenter {
public:
    static Presenter& Instance();

    // Guards the presentation state of every queue.
    std::mutex& Lock() { return mutex_; }

    // Puts the queue on the ready list when it can present a request now.
    // Lock held.
    void MakeReadyIfDue(const std::shared_ptr<IoQueue>& queue);
    // Waits until the queue's presentation under way (if any) has returned.
    // Lock held on entry and exit.
    void WaitWhilePresenting(std::unique_lock<std::mutex>& lock, const IoQueue& queue);

    // Requests waiting in any queue: the queues count them here. Lock held.
    void CountWaiting(std::ptrdiff_t change) { waiting_ += change; }
    std::size_t WaitingCount();

    bool OnPresentationThread() const;
    // Waits until nothing is ready to present and no callback runs.
    void WaitUntilIdle();

private:
    Presenter();
    void Run();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable progress_;  // a presentation ended or the ready list changed
    std::deque<std::shared_ptr<IoQueue>> ready_;
    bool busy_ = false;
    std::size_t waiting_ = 0;
};

}  // namespace host::kmdf
