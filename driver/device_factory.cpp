// Device factory: creates the control device at load and one disk device per
// mount. PASSIVE_LEVEL, from DriverEntry or the control device's work item,
// which performs one control request at a time, so two devices are never
// created at once and nothing here takes a lock: a new device's context is
// private to the factory until its queue exists.
#include "driver/driver_routines.h"

// Names the device and sets its type, I/O type and, for the control device,
// its file-object callbacks and the capture of each sender's identity. Not
// inlined: its name buffer and the link's (CreateDeviceLink, inlined into
// CreateDevice) would share one frame, more than a routine may hold of a
// kernel stack.
static DECLSPEC_NOINLINE NTSTATUS ConfigureDeviceInit(PMAROVEL_MOUNT_PARAMETERS Parameters, PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();

    WCHAR deviceNameBuffer[MAROVEL_NAME_BUFFER_CHARS];
    UNICODE_STRING deviceName;
    BuildDeviceName(Parameters, deviceNameBuffer, sizeof(deviceNameBuffer));
    RtlInitUnicodeString(&deviceName, deviceNameBuffer);

    NTSTATUS status = WdfDeviceInitAssignName(DeviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Parameters != NULL) {
        WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_DISK);
        WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);
        return STATUS_SUCCESS;
    }

    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_UNKNOWN);
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoBuffered);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, WDF_NO_EVENT_CALLBACK);
    fileConfig.AutoForwardCleanupClose = WdfUseDefault;
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);

    // A mount opens the image with the rights of the client that asked for
    // it, and an unmount is allowed to the disk's owner only; the queue
    // callbacks run in an arbitrary thread, so each control request's sender
    // is captured while the request is still in the sender's thread.
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, MAROVEL_REQUEST_CONTEXT);
    requestAttributes.EvtCleanupCallback = EvtRequestCleanup;
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);
    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, EvtIoInCallerContext);
    return STATUS_SUCCESS;
}

// Creates the work item that performs every request of the device and
// points its context back at the device context.
static NTSTATUS CreateWorkItem(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, EvtWorkItem);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MAROVEL_WORK_ITEM);
    attributes.ParentObject = Context->Device;

    NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &Context->WorkItem);
    if (!NT_SUCCESS(status)) {
        Context->WorkItem = NULL;
        return status;
    }

    GetWorkItemContext(Context->WorkItem)->DeviceContext = Context;
    return STATUS_SUCCESS;
}

// Zero-fills and initialises the device's context: identity, work item and,
// for a disk, the image binding; Active TRUE last. On failure it has already
// released what it made, and the caller deletes the device.
NTSTATUS InitDeviceContext(PMAROVEL_MOUNT_PARAMETERS Parameters, WDFDEVICE Device)
{
    PAGED_CODE();

    PMAROVEL_DEVICE_EXTENSION context = GetDeviceContext(Device);
    RtlZeroMemory(context, sizeof(*context));
    context->IsDisk = (Parameters != NULL) ? TRUE : FALSE;
    context->Device = Device;

    NTSTATUS status = CreateWorkItem(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (context->IsDisk) {
        status = BindImage(Parameters, context);
        if (!NT_SUCCESS(status)) {
            DeleteWorkItem(context);
            return status;
        }

        // The disk now owns the mounting client's identity; the request no
        // longer releases it.
        if (Parameters->Requester != NULL) {
            context->Owner = *Parameters->Requester;
            Parameters->Requester->Captured = FALSE;
        }
        context->Active = TRUE;
        return STATUS_SUCCESS;
    }

    InitializeListHead(&context->DiskLink);
    context->DiskLinkValid = TRUE;
    context->Active = TRUE;
    return STATUS_SUCCESS;
}

// Creates the device's sequential default queue. The queue presents one
// request at a time and the next only after the previous one has been
// completed, which is what lets one work item carry all of a device's
// requests; and with zero-length requests refused, the framework completes
// those itself. The handle is not kept: WdfDeviceGetDefaultQueue finds it.
static NTSTATUS CreateDeviceQueue(WDFDEVICE Device)
{
    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoRead = EvtIoRead;
    config.EvtIoWrite = EvtIoWrite;
    config.EvtIoDeviceControl = EvtIoDeviceControl;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    attributes.ParentObject = Device;

    WDFQUEUE queue;
    return WdfIoQueueCreate(Device, &config, &attributes, &queue);
}

// Forms the full name of a disk's link into its context. An ordinary
// user's drive letter is a name of that user's own, in the DOS devices of
// the user's logon session, as the user's own drive mappings are; every
// other disk link is global.
static NTSTATUS FormDiskLinkPath(PMAROVEL_MOUNT_PARAMETERS Parameters, PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    PCWSTR tail = LinkTail(Parameters->LinkName);
    if (!Parameters->DriveLetterMount || !ClientHasOwnDosDevices(&Context->Owner)) {
        BuildLinkPath(NULL, tail, Context->LinkPath, sizeof(Context->LinkPath));
        return STATUS_SUCCESS;
    }
    LUID logonId;
    NTSTATUS status = QueryClientLogonId(&Context->Owner, &logonId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BuildLinkPath(&logonId, tail, Context->LinkPath, sizeof(Context->LinkPath));
    Context->LinkIsPrivate = TRUE;
    return STATUS_SUCCESS;
}

// Creates the device's link. The control device's is the framework's
// (\DosDevices\Marovel, made from DriverEntry's system thread, so global),
// which the framework deletes with the device. A disk's link is the
// driver's own, made by its full name so that the dismount deletes exactly
// it by that name; the framework would delete a link of its own a second
// time, by a name resolved again in whatever context deletes the device.
static NTSTATUS CreateDeviceLink(PMAROVEL_MOUNT_PARAMETERS Parameters, WDFDEVICE Device)
{
    PAGED_CODE();

    WCHAR nameBuffer[MAROVEL_NAME_BUFFER_CHARS];
    UNICODE_STRING name;
    if (Parameters == NULL) {
        BuildLinkName(NULL, nameBuffer, sizeof(nameBuffer));
        RtlInitUnicodeString(&name, nameBuffer);
        return WdfDeviceCreateSymbolicLink(Device, &name);
    }

    PMAROVEL_DEVICE_EXTENSION context = GetDeviceContext(Device);
    NTSTATUS status = FormDiskLinkPath(Parameters, context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING linkPath;
    RtlInitUnicodeString(&linkPath, context->LinkPath);
    BuildDeviceName(Parameters, nameBuffer, sizeof(nameBuffer));
    RtlInitUnicodeString(&name, nameBuffer);
    return IoCreateSymbolicLink(&linkPath, &name);
}

// Creates the control device (Parameters NULL) or a disk device bound to the
// image the parameters describe, filling their LinkName. Takes DeviceInit
// over in every case: the framework consumes it when the device is created,
// and it is freed here when naming or creating the device fails. On success
// the device has its bound context, work item, queue and link, and its
// handle is stored in *NewDevice when given; on failure nothing is left.
NTSTATUS CreateDevice(PMAROVEL_MOUNT_PARAMETERS Parameters, PWDFDEVICE_INIT DeviceInit, WDFDEVICE* NewDevice)
{
    PAGED_CODE();

    NTSTATUS status = ConfigureDeviceInit(Parameters, DeviceInit);
    if (!NT_SUCCESS(status)) {
        goto FreeInit;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MAROVEL_DEVICE_EXTENSION);
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        goto FreeInit;
    }

    if (Parameters != NULL) {
        // The binding forms the mount point name from the link tail.
        BuildLinkName(Parameters, Parameters->LinkName, sizeof(Parameters->LinkName));
    }

    status = InitDeviceContext(Parameters, device);
    if (!NT_SUCCESS(status)) {
        goto DeleteDevice;
    }

    status = CreateDeviceQueue(device);
    if (!NT_SUCCESS(status)) {
        goto TeardownDevice;
    }

    // From here on the device can be opened by its name.
    WdfControlFinishInitializing(device);

    status = CreateDeviceLink(Parameters, device);
    if (!NT_SUCCESS(status)) {
        goto DeleteQueue;
    }

    if (NewDevice != NULL) {
        *NewDevice = device;
    }
    return STATUS_SUCCESS;

DeleteQueue:
    DeleteDefaultQueue(device);
TeardownDevice:
    TeardownContext(device);
DeleteDevice:
    WdfObjectDelete(device);
    return status;

FreeInit:
    WdfDeviceInitFree(DeviceInit);
    return status;
}

// Deletes the device's default queue if it has one.
VOID DeleteDefaultQueue(WDFDEVICE Device)
{
    PAGED_CODE();

    WDFQUEUE queue = WdfDeviceGetDefaultQueue(Device);
    if (queue != NULL) {
        WdfObjectDelete(queue);
    }
}

// Deletes the device's work item if it has one; the framework waits for a
// callback of it that is still running. Must not be called with the disk's
// Lock held, since that callback may be waiting for the Lock.
VOID DeleteWorkItem(PMAROVEL_DEVICE_EXTENSION Context)
{
    PAGED_CODE();

    if (Context->WorkItem != NULL) {
        WdfObjectDelete(Context->WorkItem);
        Context->WorkItem = NULL;
    }
}

// A close on the control device needs nothing from the driver.
VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(FileObject);
}
