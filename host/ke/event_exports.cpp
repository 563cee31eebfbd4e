// Events: KeInitializeEvent (any IRQL), KeSetEvent and KeClearEvent (IRQL <=
// DISPATCH_LEVEL). The state lives in the caller's KEVENT, changed under the
// dispatcher lock.
#include <mutex>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/dispatcher.h"
#include "host/ke/irql.h"

using host::ke::Dispatcher;

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // Any IRQL: nothing to check.
    host::fault::Observe("KeInitializeEvent");
    if (Type != NotificationEvent && Type != SynchronizationEvent) {
        host::Unsupported("KeInitializeEvent", "an event type other than notification or synchronization");
    }
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    Event->Header.Type = Type == NotificationEvent ? host::ke::kNotificationEventObject
                                                   : host::ke::kSynchronizationEventObject;
    Event->Header.Signalling = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Reserved = 0;
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    host::fault::Observe("KeSetEvent");
    // The priority boost has no meaning for host threads. Wait = TRUE lets a
    // real caller keep the dispatcher lock into its next wait; the host takes
    // the lock again in that wait, which no caller can tell apart.
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    Dispatcher& dispatcher = Dispatcher::Instance();
    std::lock_guard<std::mutex> guard(dispatcher.Lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    dispatcher.SignalWaiters();
    return previous;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "KeClearEvent");
    host::fault::Observe("KeClearEvent");
    std::lock_guard<std::mutex> guard(Dispatcher::Instance().Lock());
    Event->Header.SignalState = 0;
}
