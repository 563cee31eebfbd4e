// What the dispatch routines share, and the answer to request kinds the
// host file system does not serve.
#include "host/fs/fs_dispatch.h"

#include "host/io/irp_flow.h"
#include "host/ke/irql.h"

namespace host::fs {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    host::io::CompleteRequest(irp);
    return status;
}

void RequireFileSystemIrql(const char* request)
{
    RequireIrqlAtMost(APC_LEVEL, request);
}

NTSTATUS DispatchInvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system: a request it does not serve");
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace host::fs
