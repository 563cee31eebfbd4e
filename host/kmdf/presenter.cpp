#include "host/kmdf/presenter.h"

#include <thread>

#include "host/ke/irql.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/request.h"

namespace host::kmdf {
namespace {

thread_local bool onPresentationThread = false;

}  // namespace

Presenter& Presenter::Instance()
{
    // Never destroyed: its thread runs until the process ends.
    static Presenter* presenter = new Presenter;
    return *presenter;
}

Presenter::Presenter()
{
    std::thread([this] { Run(); }).detach();
}

bool Presenter::OnPresentationThread() const
{
    return onPresentationThread;
}

void Presenter::MakeReadyIfDue(const std::shared_ptr<IoQueue>& queue)
{
    if (queue->ready_ || !queue->DueForPresentation()) {
        return;
    }
    queue->ready_ = true;
    ready_.push_back(queue);
    work_.notify_one();
}

void Presenter::WaitWhilePresenting(std::unique_lock<std::mutex>& lock, const IoQueue& queue)
{
    if (onPresentationThread) {
        return;  // the presentation under way is the caller's own
    }
    progress_.wait(lock, [&queue] { return !queue.presenting_; });
}

std::size_t Presenter::WaitingCount()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_;
}

void Presenter::WaitUntilIdle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [this] { return ready_.empty() && !busy_; });
}

void Presenter::Run()
{
    onPresentationThread = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !ready_.empty(); });
        std::shared_ptr<IoQueue> queue = std::move(ready_.front());
        ready_.pop_front();
        queue->ready_ = false;
        if (!queue->DueForPresentation()) {
            progress_.notify_all();
            continue;
        }
        std::shared_ptr<Request> request = std::move(queue->waiting_.front());
        queue->waiting_.pop_front();
        --waiting_;
        queue->current_ = request.get();
        queue->presenting_ = true;
        busy_ = true;
        lock.unlock();
        {
            IrqlScope dispatch(DISPATCH_LEVEL);
            queue->Present(request);
        }
        request.reset();
        lock.lock();
        queue->presenting_ = false;
        busy_ = false;
        // Completed inside the callback: the next one may go now.
        MakeReadyIfDue(queue);
        progress_.notify_all();
    }
}

}  // namespace host::kmdf
