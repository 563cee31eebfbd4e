// Driver entry. PASSIVE_LEVEL, once, before any request can arrive.
#include "driver/driver_routines.h"

// The control device lets anyone open it for reading and writing; only
// administrators and the system may do more.
static const WCHAR ControlDeviceSddl[] = L"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// The control device, kept so that the unload reaches the mounted-disk list
// in its context (requests reach it through their own device). Written by
// DriverEntry before any request can arrive and by the unload, when none
// can run: no lock.
static WDFDEVICE ControlDevice = NULL;

// Creates the framework driver object as a non-Plug-and-Play driver and the
// one control device. On failure nothing of the driver is left and the
// framework stub unbinds it.
EXTERN_C NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    ResetVolumeCounter();
    ControlDevice = NULL;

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

    // The factory takes the init over whatever happens, and stores the
    // handle only on success.
    return CreateDevice(NULL, init, &ControlDevice);
}

// The framework deletes the devices once this returns, the control device's
// link (the framework's own) with them, but not a disk's link: that is the
// driver's, made by its full name and no child of the device. So every disk
// still mounted is released here first, its link deleted, and no link
// outlives its device. PASSIVE_LEVEL; the platform unloads a driver only
// when none of its devices is open, so no request is pending or can arrive.
VOID EvtDriverUnload(WDFDRIVER Driver)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Driver);

    if (ControlDevice != NULL) {
        ReleaseDisksAtUnload(GetDeviceContext(ControlDevice));
        ControlDevice = NULL;
    }
}
