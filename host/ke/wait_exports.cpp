// KeWaitForSingleObject on an event or a timer. PASSIVE_LEVEL or APC_LEVEL;
// at DISPATCH_LEVEL only with a zero timeout, a poll that cannot block.
#include <mutex>
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/dispatcher.h"
#include "host/ke/due_time.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"

using host::ke::Dispatcher;

namespace {

bool IsWaitable(const DISPATCHER_HEADER& header)
{
    switch (header.Type) {
    case host::ke::kNotificationEventObject:
    case host::ke::kSynchronizationEventObject:
    case host::ke::kNotificationTimerObject:
    case host::ke::kSynchronizationTimerObject: return true;
    default: return false;
    }
}

}  // namespace

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "KeWaitForSingleObject");
    bool poll = Timeout != NULL && Timeout->QuadPart == 0;
    if (host::CurrentIrql() > APC_LEVEL && !poll) {
        host::BugCheck(IRQL_NOT_LESS_OR_EQUAL,
                       "KeWaitForSingleObject called at IRQL " + host::DescribeIrql(host::CurrentIrql()) +
                           " with a timeout that is not zero; a wait that may block requires IRQL <= " +
                           host::DescribeIrql(APC_LEVEL));
    }
    // A kernel-mode wait that is not alertable and has no timeout returns
    // only when the object is signalled: the platform gives it no failure to
    // report, and a driver rightly does not look for one (it frees the timer
    // it waited on). Such a wait is counted and can be held at a gate, never failed.
    bool cannotFail = WaitMode == KernelMode && !Alertable && Timeout == NULL;
    NTSTATUS injected;
    if (cannotFail) {
        host::fault::Observe("KeWaitForSingleObject");
    } else if (host::fault::ShouldFail("KeWaitForSingleObject", &injected)) {
        return injected;
    }
    // The wait reason only feeds the real kernel's statistics. The host
    // delivers no APCs and never alerts a thread, so an alertable or
    // user-mode wait ends exactly as a kernel-mode one: signalled or timed out.
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);

    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    long long deadline = Dispatcher::kNoDeadline;
    if (Timeout != NULL) {
        deadline = poll ? 0 : host::ke::AbsoluteDueTime(Timeout->QuadPart);
    }
    Dispatcher& dispatcher = Dispatcher::Instance();
    std::unique_lock<std::mutex> lock(dispatcher.Lock());
    if (!IsWaitable(*header)) {
        host::Unsupported("KeWaitForSingleObject", "an object that is not an initialised event or timer");
    }
    if (poll) {
        return host::ke::TrySatisfyWait(header) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    bool satisfied = dispatcher.WaitUntil(lock, deadline, [header] { return host::ke::TrySatisfyWait(header); });
    return satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
