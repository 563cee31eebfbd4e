// Request intake and the work-item dispatcher.
//
// The queue callbacks run up to DISPATCH_LEVEL in the framework's dispatch
// context: they only check that the device is Active, record the request in
// the device's one work item and enqueue it, with no allocation, lock or
// wait. EvtWorkItem runs in a system worker thread at PASSIVE_LEVEL and
// performs the request. The sequential queue presents a device's next
// request only after the previous one has been completed, so the work item
// never holds more than one.
#include "driver/driver_routines.h"

// Looks up the context of the device a request arrived on. Up to DISPATCH_LEVEL.
static PMAROVEL_DEVICE_EXTENSION AcceptRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    PMAROVEL_DEVICE_EXTENSION context = GetDeviceContext(Device);
    if (context == NULL) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return NULL;
    }
    // Read without the Lock: a request that gets past a stale TRUE is
    // stopped by the work item's own check or by the NULL ImageHandle.
    if (!context->Active) {
        WdfRequestComplete(Request, STATUS_DELETE_PENDING);
        return NULL;
    }
    return context;
}

// Records the request in the device's work item and enqueues it. Up to
// DISPATCH_LEVEL.
static VOID RecordAndEnqueue(PMAROVEL_DEVICE_EXTENSION Context, MAROVEL_WORK_KIND Kind, WDFREQUEST Request,
                             SIZE_T Length, LONGLONG DeviceOffset, ULONG IoControlCode)
{
    PMAROVEL_WORK_ITEM work = GetWorkItemContext(Context->WorkItem);
    work->Kind = Kind;
    work->Request = Request;
    work->DeviceContext = Context;
    work->Length = Length;
    work->DeviceOffset = DeviceOffset;
    work->IoControlCode = IoControlCode;
    WdfWorkItemEnqueue(Context->WorkItem);
}

// Records a read or a write with its length and device offset. Up to
// DISPATCH_LEVEL.
static VOID AcceptTransfer(WDFQUEUE Queue, WDFREQUEST Request, size_t Length, MAROVEL_WORK_KIND Kind)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);

    PMAROVEL_DEVICE_EXTENSION context = AcceptRequest(WdfIoQueueGetDevice(Queue), Request);
    if (context == NULL) {
        return;
    }
    LONGLONG deviceOffset = (Kind == WorkKindRead) ? parameters.Parameters.Read.DeviceOffset
                                                   : parameters.Parameters.Write.DeviceOffset;
    RecordAndEnqueue(context, Kind, Request, Length, deviceOffset, 0);
}

// Up to DISPATCH_LEVEL.
VOID EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    AcceptTransfer(Queue, Request, Length, WorkKindRead);
}

// Up to DISPATCH_LEVEL.
VOID EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    AcceptTransfer(Queue, Request, Length, WorkKindWrite);
}

// Up to DISPATCH_LEVEL.
VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode)
{
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);

    PMAROVEL_DEVICE_EXTENSION context = AcceptRequest(WdfIoQueueGetDevice(Queue), Request);
    if (context == NULL) {
        return;
    }
    RecordAndEnqueue(context, WorkKindDeviceControl, Request, 0, 0, IoControlCode);
}

// A create on the control device. PASSIVE_LEVEL, in the opener's thread.
//
// Creates do not come through the sequential queue, so a create may arrive
// while the work item holds a control request, or just before the queue
// presents one; recording it in the work item could then overwrite, or be
// overwritten by, that request. The work of a create is only to complete it
// with STATUS_SUCCESS, so it is completed here, after the intake's checks,
// and never touches the work item: the caller sees the same outcome.
VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(FileObject);

    PMAROVEL_DEVICE_EXTENSION context = AcceptRequest(Device, Request);
    if (context == NULL) {
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// Completes a request of the control device that its handler will never
// see. A mount request's key would stay in the system buffer, which the I/O
// manager frees as it is: wipe it first. PASSIVE_LEVEL.
static VOID RefuseControlRequest(WDFREQUEST Request, const WDF_REQUEST_PARAMETERS* Parameters, NTSTATUS Status)
{
    PAGED_CODE();

    if (Parameters->Type == WdfRequestTypeDeviceControl) {
        PVOID inputBuffer = NULL;
        size_t inputLength = 0;
        if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, 0, &inputBuffer, &inputLength))) {
            WipeControlRequestKey(Parameters->Parameters.DeviceIoControl.IoControlCode, inputBuffer,
                                  (ULONG)inputLength);
        }
    }
    WdfRequestComplete(Request, Status);
}

// Every request of the control device first passes here, in its sender's
// thread at PASSIVE_LEVEL: a device-control request gets its sender's
// identity captured into the request's context, then goes on to the queue.
VOID EvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    PAGED_CODE();

    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);

    if (parameters.Type == WdfRequestTypeDeviceControl) {
        PMAROVEL_REQUEST_CONTEXT requestContext = GetRequestContext(Request);
        NTSTATUS status = (requestContext != NULL) ? CaptureClient(&requestContext->Client)
                                                   : STATUS_INVALID_DEVICE_REQUEST;
        if (!NT_SUCCESS(status)) {
            RefuseControlRequest(Request, &parameters, status);
            return;
        }
    }

    NTSTATUS status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        RefuseControlRequest(Request, &parameters, status);
    }
}

// Releases the identity a control request carried. Where the request is
// completed: up to DISPATCH_LEVEL.
VOID EvtRequestCleanup(WDFOBJECT Object)
{
    PMAROVEL_REQUEST_CONTEXT requestContext = GetRequestContext(Object);
    if (requestContext != NULL) {
        ReleaseClient(&requestContext->Client);
    }
}

// Frees a bounce buffer. On an encrypted disk it holds plain text, read or
// to be written, and the pool hands freed memory on as it is: wipe it first,
// the whole length, since a failed read may have filled part of it. The flag
// is fixed for the disk's life, so it is read without the Lock.
static VOID ReleaseBounceBuffer(PMAROVEL_DEVICE_EXTENSION Context, PVOID Bounce, SIZE_T Length)
{
    PAGED_CODE();

    if (Context->SecretTransfers) {
        RtlSecureZeroMemory(Bounce, Length);
    }
    ExFreePoolWithTag(Bounce, MAROVEL_TAG_BOUNCE);
}

// Reads through a bounce buffer of the request's length; data reaches the
// request's memory only when ReadDisk succeeded.
static NTSTATUS PerformRead(PMAROVEL_WORK_ITEM Work, PULONG_PTR Information)
{
    PAGED_CODE();

    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(Work->Request, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PVOID bounce = ExAllocatePoolWithTag(PagedPool, Work->Length, MAROVEL_TAG_BOUNCE);
    if (bounce == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Read lengths are 32-bit in the request itself, so nothing is lost.
    status = ReadDisk(Work->DeviceContext, bounce, &Work->DeviceOffset, (ULONG)Work->Length, Information);
    if (NT_SUCCESS(status) && *Information != 0) {
        status = WdfMemoryCopyFromBuffer(memory, 0, bounce, *Information);
        if (!NT_SUCCESS(status)) {
            // No data reached the request, so it reports none.
            *Information = 0;
        }
    }

    ReleaseBounceBuffer(Work->DeviceContext, bounce, Work->Length);
    return status;
}

// Writes through a bounce buffer holding a copy of the request's data.
static NTSTATUS PerformWrite(PMAROVEL_WORK_ITEM Work, PULONG_PTR Information)
{
    PAGED_CODE();

    // The framework presents no zero-length writes.
    if (Work->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Work->Request, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PVOID bounce = ExAllocatePoolWithTag(PagedPool, Work->Length, MAROVEL_TAG_BOUNCE);
    if (bounce == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = WdfMemoryCopyToBuffer(memory, 0, bounce, Work->Length);
    if (NT_SUCCESS(status)) {
        status = WriteDisk(Work->DeviceContext, bounce, &Work->DeviceOffset, (ULONG)Work->Length, Information);
    }

    ReleaseBounceBuffer(Work->DeviceContext, bounce, Work->Length);
    return status;
}

// Routes a device-control request: a disk's queries run under its Lock, the
// control requests without any lock, being serialised by the control
// device's single work item.
static NTSTATUS DispatchDeviceControl(PMAROVEL_WORK_ITEM Work, PULONG_PTR Information)
{
    PAGED_CODE();

    // A missing buffer does not fail the request: the handler decides what
    // it means.
    PVOID outputBuffer = NULL;
    size_t outputLength = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Work->Request, 0, &outputBuffer, &outputLength))) {
        outputBuffer = NULL;
        outputLength = 0;
    }
    PVOID inputBuffer = NULL;
    size_t inputLength = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Work->Request, 0, &inputBuffer, &inputLength))) {
        inputBuffer = NULL;
        inputLength = 0;
    }

    PMAROVEL_DEVICE_EXTENSION context = Work->DeviceContext;
    NTSTATUS status;
    if (context->IsDisk) {
        WdfWaitLockAcquire(context->Lock, NULL);
        status = HandleDiskRequest(context, Work->IoControlCode, inputBuffer, (ULONG)inputLength, outputBuffer,
                                   (ULONG)outputLength, Information);
        WdfWaitLockRelease(context->Lock);
        return status;
    }

    PMAROVEL_REQUEST_CONTEXT requestContext = GetRequestContext(Work->Request);
    context->Requester = (requestContext != NULL) ? &requestContext->Client : NULL;
    status = HandleControlRequest(context, Work->IoControlCode, inputBuffer, (ULONG)inputLength, outputBuffer,
                                  (ULONG)outputLength, Information);
    context->Requester = NULL;
    return status;
}

// Performs the work item's request and completes it exactly once with the
// result and the count the handler reported. PASSIVE_LEVEL, in a system
// worker thread.
VOID EvtWorkItem(WDFWORKITEM WorkItem)
{
    PAGED_CODE();

    PMAROVEL_WORK_ITEM work = GetWorkItemContext(WorkItem);
    PMAROVEL_DEVICE_EXTENSION context = work->DeviceContext;
    ULONG_PTR information = 0;

    if (!context->Active) {
        WdfRequestCompleteWithInformation(work->Request, STATUS_UNSUCCESSFUL, 0);
        return;
    }

    NTSTATUS status;
    switch (work->Kind) {
    case WorkKindCreate:
        // EvtDeviceFileCreate completes creates itself; one recorded here
        // would need no more than this either.
        WdfRequestComplete(work->Request, STATUS_SUCCESS);
        return;
    case WorkKindRead: status = PerformRead(work, &information); break;
    case WorkKindWrite: status = PerformWrite(work, &information); break;
    case WorkKindDeviceControl: status = DispatchDeviceControl(work, &information); break;
    default: status = STATUS_INVALID_DEVICE_REQUEST; break;
    }

    WdfRequestCompleteWithInformation(work->Request, status, information);
}
