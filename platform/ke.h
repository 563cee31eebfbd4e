// Kernel synchronisation: IRQL, dispatcher objects (events, timers), waits
// and the PASSIVE_LEVEL assertion. Declarations only.
#pragma once

#include "nt_base.h"

typedef UCHAR KIRQL, *PKIRQL;

#define PASSIVE_LEVEL  0
#define LOW_LEVEL      0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2

// Bug-check codes the platform raises for the faults a driver verifier catches.
#define IRQL_NOT_LESS_OR_EQUAL             0x0000000A
#define MULTIPLE_IRP_COMPLETE_REQUESTS     0x00000044
#define BAD_POOL_CALLER                    0x000000C2
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL      0x000000D1
#define WDF_VIOLATION                      0x0000010D

typedef enum _MODE { KernelMode = 0, UserMode = 1 } MODE;
typedef CCHAR KPROCESSOR_MODE;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// Common head of every object that can be waited on. SignalState > 0 means
// signalled; the rest belongs to the platform.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KDPC* PKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    ULONG Processor;
    ULONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;

// The IRQL of the calling thread. Any IRQL.
NTSYSAPI KIRQL NTAPI KeGetCurrentIrql(VOID);

// Raises the calling thread to NewIrql (which must not be below the
// current one) and returns the old IRQL. KeRaiseIrql is its usual form.
NTSYSAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// Lowers the calling thread back to NewIrql, an IRQL it was raised from.
NTSYSAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);

// Initialises an event, signalled or not. Any IRQL; the event must be in
// non-paged memory if it is waited on at raised IRQL.
NTSYSAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);

// Signals the event and returns its previous state. IRQL <= DISPATCH_LEVEL.
NTSYSAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Sets the event to not signalled. IRQL <= DISPATCH_LEVEL.
NTSYSAPI VOID NTAPI KeClearEvent(PRKEVENT Event);

// Initialises a timer, not signalled and not set. Any IRQL.
NTSYSAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);

// Sets the timer to expire at DueTime: negative is relative, in 100-ns units.
// Returns TRUE when the timer was already set. IRQL <= DISPATCH_LEVEL. The
// timer must not be freed while it is set.
NTSYSAPI BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);

// Cancels a set timer; returns TRUE when it was set. IRQL <= DISPATCH_LEVEL.
NTSYSAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);

// Waits until the event or timer is signalled or the timeout (negative:
// relative, 100-ns units; NULL: none) expires. Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. PASSIVE_LEVEL (APC_LEVEL), or DISPATCH_LEVEL with a zero
// timeout.
NTSYSAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// Code that may be paged out must not run above APC_LEVEL: the check stops
// the system when it does.
#define PAGED_CODE()                                                                      \
    do {                                                                                  \
        if (KeGetCurrentIrql() > APC_LEVEL) {                                             \
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)KeGetCurrentIrql(), 0, 0, 0); \
        }                                                                                 \
    } while (0)
