// Passing IRPs down and completing them. Completion may run on any thread at
// up to DISPATCH_LEVEL: the framework completes from work items and from its
// dispatch thread.
#include "host/io/irp_flow.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "host/io/irp_block.h"
#include "host/ke/bugcheck.h"
#include "host/ke/dispatcher.h"

namespace host::io {
namespace {

constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x00000035;

// Signals a driver's event as KeSetEvent does, without counting as the
// driver's call of it.
void SignalEvent(PKEVENT event)
{
    ke::Dispatcher& dispatcher = ke::Dispatcher::Instance();
    std::lock_guard guard(dispatcher.Lock());
    event->Header.SignalState = 1;
    dispatcher.SignalWaiters();
}

bool CompletionRoutineDue(const IO_STACK_LOCATION* location, NTSTATUS status, BOOLEAN cancelled)
{
    if (location->CompletionRoutine == nullptr) {
        return false;
    }
    return (NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_SUCCESS)) ||
           (!NT_SUCCESS(status) && (location->Control & SL_INVOKE_ON_ERROR)) ||
           (cancelled && (location->Control & SL_INVOKE_ON_CANCEL));
}

// What happens once no completion routine kept the IRP.
void FinishCompletion(PIRP irp)
{
    IrpExtension* extension = ExtensionOf(irp, "IofCompleteRequest");
    NTSTATUS status = irp->IoStatus.Status;
    if (extension->copyBack && !NT_ERROR(status)) {
        // Information counts the bytes the driver put in the caller's
        // buffer: more than the buffer holds is a driver fault, which the
        // platform's verifier stops on, and no clamp here may hide it.
        ULONG_PTR count = irp->IoStatus.Information;
        if (count > extension->copyBackLimit) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IofCompleteRequest: Information " + std::to_string(count) +
                                                             " is past the output buffer of " +
                                                             std::to_string(extension->copyBackLimit) + " bytes");
        }
        if (count != 0) {
            std::memcpy(extension->copyBackTarget, irp->AssociatedIrp.SystemBuffer, count);
        }
    }
    if (irp->UserIosb != nullptr) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    if (irp->UserEvent != nullptr) {
        SignalEvent(irp->UserEvent);
    }
    switch (extension->owner) {
    case IrpOwner::IoManager: DeleteIrp(irp); break;
    case IrpOwner::Issuer:
        // The last touch: the issuer may reuse the IRP as soon as it wakes.
        extension->signal.Signal();
        break;
    case IrpOwner::Driver: break;
    }
}

}  // namespace

NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp)
{
    ExtensionOf(irp, "IofCallDriver");
    irp->CurrentLocation--;
    if (irp->CurrentLocation <= 0) {
        BugCheck(NO_MORE_IRP_STACK_LOCATIONS, "IofCallDriver: the IRP has no stack location left");
    }
    PIO_STACK_LOCATION location = --irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = device;
    if (location->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IofCallDriver: the major function is out of range");
    }
    PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[location->MajorFunction];
    return dispatch(device, irp);
}

void CompleteRequest(PIRP irp)
{
    ExtensionOf(irp, "IofCompleteRequest");
    // After a completion the current location is past the last one; a second
    // completion of the same IRP finds it there.
    if (irp->CurrentLocation > irp->StackCount + 1) {
        BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "IofCompleteRequest: the IRP was already completed");
    }
    // The driver verifier stops a completion with STATUS_PENDING, which no
    // issuer could tell from a request still in progress; the host always does.
    if (irp->IoStatus.Status == STATUS_PENDING) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IofCompleteRequest: completed with STATUS_PENDING");
    }
    // Each completed location gives way to the one above it, whose owner's
    // completion routine (set in the completed location) runs with that
    // owner's device.
    for (;;) {
        PIO_STACK_LOCATION completed = irp->Tail.Overlay.CurrentStackLocation;
        irp->CurrentLocation++;
        irp->Tail.Overlay.CurrentStackLocation++;
        if (irp->CurrentLocation > irp->StackCount + 1) {
            break;
        }
        irp->PendingReturned = (completed->Control & SL_PENDING_RETURNED) != 0;
        if (CompletionRoutineDue(completed, irp->IoStatus.Status, irp->Cancel)) {
            PIO_COMPLETION_ROUTINE routine = completed->CompletionRoutine;
            PVOID context = completed->Context;
            completed->CompletionRoutine = nullptr;
            completed->Control = 0;
            PDEVICE_OBJECT upper = irp->CurrentLocation == irp->StackCount + 1
                                       ? nullptr
                                       : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            if (routine(upper, irp, context) == kStatusMoreProcessingRequired) {
                return;
            }
        } else {
            if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
                IoMarkIrpPending(irp);
            }
            completed->Control = 0;
        }
    }
    // The loop leaves the location one further past the end, where the check
    // above finds it on a second completion.
    FinishCompletion(irp);
}

void NoteQueuedBehind(PIRP irp)
{
    ExtensionOf(irp, "the framework")->signal.QueuedBehind();
}

NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp)
{
    CompletionSignal& signal = ExtensionOf(irp, "the I/O manager")->signal;
    signal.Arm();
    NTSTATUS status = CallDriver(device, irp);
    signal.Wait();
    return status == STATUS_PENDING ? irp->IoStatus.Status : status;
}

}  // namespace host::io
