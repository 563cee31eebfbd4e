#include "host/kmdf/wait_lock.h"

#include <mutex>

#include "host/ke/dispatcher.h"
#include "host/ke/due_time.h"
#include "host/kmdf/violation.h"

namespace host::kmdf {

NTSTATUS WaitLock::Acquire(const LONGLONG* timeout)
{
    ke::Dispatcher& dispatcher = ke::Dispatcher::Instance();
    std::unique_lock<std::mutex> lock(dispatcher.Lock());
    if (held_ && owner_ == std::this_thread::get_id()) {
        // Divergence: on the real platform the thread waits for itself for
        // ever; the host stops at once and says why.
        Violation("WdfWaitLockAcquire",
                  "wait lock " + FormatHandle(handle()) + " acquired again by the thread that holds it");
    }
    long long deadline =
        timeout == nullptr ? ke::Dispatcher::kNoDeadline : ke::AbsoluteDueTime(*timeout);
    if (!dispatcher.WaitUntil(lock, deadline, [this] { return !held_; })) {
        return STATUS_TIMEOUT;
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    return STATUS_SUCCESS;
}

void WaitLock::Release()
{
    ke::Dispatcher& dispatcher = ke::Dispatcher::Instance();
    std::lock_guard<std::mutex> guard(dispatcher.Lock());
    if (!held_ || owner_ != std::this_thread::get_id()) {
        Violation("WdfWaitLockRelease", "wait lock " + FormatHandle(handle()) +
                                            " released by a thread that does not hold it");
    }
    held_ = false;
    owner_ = std::thread::id();
    dispatcher.SignalWaiters();
}

}  // namespace host::kmdf
