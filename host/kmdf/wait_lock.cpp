// The framework wait lock and its routines: creation at PASSIVE_LEVEL; an
// acquisition that may wait at PASSIVE_LEVEL, one with a zero timeout (a
// try) and the release at up to DISPATCH_LEVEL, as on the platform.
#include "host/kmdf/wait_lock.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/ke/dispatcher.h"
#include "host/ke/due_time.h"
#include "host/ke/irql.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/kmdf/object.h"
#include "host/kmdf/support.h"

namespace host::kmdf {
namespace {

// Threads waiting for a held wait lock, under the dispatcher lock, and the
// condition a test waits on for that count to change.
struct Waiters {
    unsigned count = 0;
    std::condition_variable changed;
};

Waiters& LockWaiters()
{
    // Never destroyed: locks may still be waited for while the process exits.
    static Waiters* waiters = new Waiters;
    return *waiters;
}

}  // namespace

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
    long long deadline = timeout == nullptr ? ke::Dispatcher::kNoDeadline : ke::AbsoluteDueTime(*timeout);
    // A try (a zero timeout) does not wait, so it is not counted.
    Waiters& waiters = LockWaiters();
    bool waits = held_ && (timeout == nullptr || *timeout != 0);
    if (waits) {
        ++waiters.count;
        waiters.changed.notify_all();
    }
    bool acquired = dispatcher.WaitUntil(lock, deadline, [this] { return !held_; });
    if (waits) {
        --waiters.count;
    }
    if (!acquired) {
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
        Violation("WdfWaitLockRelease",
                  "wait lock " + FormatHandle(handle()) + " released by a thread that does not hold it");
    }
    held_ = false;
    owner_ = std::thread::id();
    dispatcher.SignalWaiters();
}

unsigned WaitLockWaiters()
{
    std::lock_guard<std::mutex> guard(ke::Dispatcher::Instance().Lock());
    return LockWaiters().count;
}

bool WaitUntilWaitLockWaiters(unsigned count)
{
    std::unique_lock<std::mutex> lock(ke::Dispatcher::Instance().Lock());
    Waiters& waiters = LockWaiters();
    return waiters.changed.wait_for(lock, std::chrono::minutes(1), [&] { return waiters.count >= count; });
}

}  // namespace host::kmdf

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

namespace {

std::shared_ptr<host::kmdf::WaitLock> GetLock(WDFWAITLOCK lock, const char* routine)
{
    return ObjectTable::Instance().Get<host::kmdf::WaitLock>(lock, ObjectKind::WaitLock, routine);
}

// The default parent of a lock created without one: the (one) bound
// driver's framework driver object.
std::shared_ptr<host::kmdf::Object> DefaultParent(const char* routine)
{
    host::kmdf::FrameworkBindings& bindings = host::kmdf::FrameworkBindings::Instance();
    for (PDRIVER_OBJECT wdm : bindings.Bound()) {
        if (std::shared_ptr<host::kmdf::Driver> driver = bindings.DriverOf(wdm)) {
            return driver;
        }
    }
    host::kmdf::Violation(routine, "no framework driver to own the lock");
}

}  // namespace

extern "C" NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock)
{
    const char* routine = "WdfWaitLockCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    if (Lock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Lock = nullptr;
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(LockAttributes, ObjectKind::WaitLock, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Object> parent = settings.parent != nullptr
                                                     ? ObjectTable::Instance().Get(settings.parent, routine)
                                                     : DefaultParent(routine);
    auto lock = std::make_shared<host::kmdf::WaitLock>();
    if (!settings.context.empty()) {
        void* memory = nullptr;
        lock->contexts().Add(settings.context, &memory);
    }
    if (!ObjectTable::Instance().Insert(lock, parent.get())) {
        return STATUS_DELETE_PENDING;
    }
    *Lock = static_cast<WDFWAITLOCK>(lock->handle());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    const char* routine = "WdfWaitLockAcquire";
    bool mayWait = Timeout == nullptr || *Timeout != 0;
    host::RequireIrqlAtMost(mayWait ? PASSIVE_LEVEL : DISPATCH_LEVEL, routine);
    if (Timeout == nullptr) {
        // Without a timeout the acquisition cannot fail on the platform, and
        // callers rely on holding the lock afterwards: counted only.
        host::fault::Observe(routine);
    } else {
        NTSTATUS status;
        if (host::fault::ShouldFail(routine, &status)) {
            return status;
        }
    }
    return GetLock(Lock, routine)->Acquire(Timeout);
}

extern "C" VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfWaitLockRelease");
    host::fault::Observe("WdfWaitLockRelease");
    GetLock(Lock, "WdfWaitLockRelease")->Release();
}
