// The platform's IRP routines: building, allocating, passing down, completing.
#include <cstring>

#include "io.h"
#include "host/fault/fault_plan.h"
#include "host/io/control_buffers.h"
#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"

// Gives drivers the platform's IRP routines as thin wrappers over the host's own. Each one checks
// the IRQL, then consults the fault plan, which can make the building, allocating and calling
// routines fail but only observes the two that return nothing. The owner recorded when an IRP is
// made decides its end: a built control request is freed at completion, an allocated one by
// IoFreeIrp.
extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                                    ULONG InputBufferLength, PVOID OutputBuffer,
                                                    ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    NTSTATUS injected;
    // NULL is the only failure a caller can see here, so the injected status is dropped. Nothing
    // has been allocated yet that would need freeing.
    if (host::fault::ShouldFail("IoBuildDeviceIoControlRequest", &injected)) {
        return nullptr;
    }
    PIRP irp = host::io::NewIrp(DeviceObject->StackSize, host::io::IrpOwner::IoManager);
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    // A new IRP's current location is one past its last, so this fills the location the first
    // driver called will see: with StackSize 2, CurrentLocation is 3 and the next is 2.
    location->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    host::io::AttachControlBuffers(irp, location, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                   OutputBufferLength);
    irp->RequestorMode = KernelMode;
    // Only the pointers are stored, so the status block and the event must outlive the request.
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IoAllocateIrp", &injected)) {
        return nullptr;
    }
    UNREFERENCED_PARAMETER(ChargeQuota);  // the host keeps no process quotas
    return host::io::NewIrp(StackSize, host::io::IrpOwner::Driver);
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    host::fault::Observe("IoFreeIrp");
    // ExtensionOf bug-checks on NULL or on a pointer without the live-IRP mark before the owner is
    // looked at.
    if (host::io::ExtensionOf(Irp, "IoFreeIrp")->owner != host::io::IrpOwner::Driver) {
        host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                       "IoFreeIrp: the IRP belongs to the I/O manager, which frees it itself");
    }
    host::io::DeleteIrp(Irp);
}

extern "C" NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "IofCallDriver");
    NTSTATUS injected;
    if (host::fault::ShouldFail("IofCallDriver", &injected)) {
        // The failure a lower driver would give: the IRP is completed with the
        // status, so its buffers, event and memory are dealt with as usual.
        Irp->IoStatus.Status = injected;
        Irp->IoStatus.Information = 0;
        host::io::CompleteRequest(Irp);
        // Completion may already have freed the IRP, so the status comes from the local variable
        // and not from Irp->IoStatus.
        return injected;
    }
    return host::io::CallDriver(DeviceObject, Irp);
}

extern "C" VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "IofCompleteRequest");
    host::fault::Observe("IofCompleteRequest");
    UNREFERENCED_PARAMETER(PriorityBoost);  // host threads have no priority boost
    // Must stay the last use of Irp, since an IRP owned by the I/O manager is freed during
    // completion.
    host::io::CompleteRequest(Irp);
}
