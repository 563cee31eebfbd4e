// What the dispatch routines share, and the refusal of requests outside the
// subset.
#include "host/fs/fs_dispatch.h"

#include <string>

#include "host/ke/bugcheck.h"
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

NTSTATUS DispatchUnsupported(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Unsupported("host file system", "request major function " + std::to_string(stack->MajorFunction));
}

}  // namespace host::fs
