// Timers: KeInitializeTimerEx (any IRQL), KeSetTimerEx and KeCancelTimer
// (IRQL <= DISPATCH_LEVEL). One-shot timers without a DPC: a periodic timer
// or a DPC is outside the subset.
#include <mutex>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/dispatcher.h"
#include "host/ke/due_time.h"
#include "host/ke/irql.h"
#include "host/ke/timer_table.h"

using host::ke::Dispatcher;

extern "C" VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    // Any IRQL: nothing to check.
    host::fault::Observe("KeInitializeTimerEx");
    if (Type != NotificationTimer && Type != SynchronizationTimer) {
        host::Unsupported("KeInitializeTimerEx", "a timer type other than notification or synchronization");
    }
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    if (host::ke::IsTimerSet(Timer)) {
        // The real kernel would corrupt its timer table here; the verifier
        // stops instead.
        host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "KeInitializeTimerEx on a timer that is still set");
    }
    Timer->Header.Type = Type == NotificationTimer ? host::ke::kNotificationTimerObject
                                                   : host::ke::kSynchronizationTimerObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Reserved = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = NULL;
    Timer->Processor = 0;
    Timer->Period = 0;
}

extern "C" BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    host::fault::Observe("KeSetTimerEx");
    if (Period != 0) {
        host::Unsupported("KeSetTimerEx", "a periodic timer");
    }
    if (Dpc != NULL) {
        host::Unsupported("KeSetTimerEx", "a timer DPC");
    }
    long long due = host::ke::AbsoluteDueTime(DueTime.QuadPart);
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    if (Timer->Header.Type != host::ke::kNotificationTimerObject &&
        Timer->Header.Type != host::ke::kSynchronizationTimerObject) {
        host::Unsupported("KeSetTimerEx", "an object that is not an initialised timer");
    }
    // Setting a timer makes it not signalled until it expires again.
    Timer->Header.SignalState = 0;
    return host::ke::SetTimer(Timer, due) ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    host::fault::Observe("KeCancelTimer");
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    return host::ke::CancelTimer(Timer) ? TRUE : FALSE;
}
