// Driver entry. PASSIVE_LEVEL, once, before any request can arrive.
#include "driver/driver_routines.h"

// The control device lets anyone open it for reading and writing; only
// administrators and the system may do more.
static const WCHAR ControlDeviceSddl[] = L"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// Creates the framework driver object as a non-Plug-and-Play driver and the
// one control device. On failure nothing of the driver is left and the
// framework stub unbinds it. The control device's handle is not kept: its
// context is reached from the requests.
EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    ResetVolumeCounter();

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.EvtDriverUnload = EvtDriverUnload;
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;
    config.DriverPoolTag = 0;

    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, ControlDeviceSddl);
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &sddl);
    if (init == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The factory takes the init over whatever happens.
    return CreateDevice(NULL, init, NULL);
}

// Disks are removed only by unmount requests and the control device lives
// until the framework deletes it at unload, so there is nothing to do here.
VOID EvtDriverUnload(WDFDRIVER Driver)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Driver);
}
