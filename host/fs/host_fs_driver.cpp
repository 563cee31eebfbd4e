// The host file system's driver object: its dispatch table. Every request
// kind it does not serve is refused with a status.
#include "host/fs/fs_dispatch.h"
#include "host/fs/volume.h"

namespace host::fs {

NTSTATUS HostFsDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) {
        entry = DispatchInvalidDeviceRequest;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlushBuffers;
    driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
    driver->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
    driver->DriverUnload = HostFsUnload;
    RecordHostFsDriver(driver);
    return STATUS_SUCCESS;
}

}  // namespace host::fs
