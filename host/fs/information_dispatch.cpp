// IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION on host files: the
// record in AssociatedIrp.SystemBuffer. Every class gets a status: the
// requests come from drivers and, through the I/O manager, from clients. The I/O manager answers
// FilePositionInformation itself, from the file object, so it never comes
// here.
#include "zw.h"
#include "host/fs/fs_dispatch.h"
#include "host/fs/open_file.h"

namespace host::fs {
namespace {

NTSTATUS Query(OpenFile& open, FILE_INFORMATION_CLASS informationClass, void* buffer, ULONG length,
               ULONG_PTR* information)
{
    switch (informationClass) {
    case FileStandardInformation: {
        if (length < sizeof(FILE_STANDARD_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        NTSTATUS status = open.QueryStandard(static_cast<FILE_STANDARD_INFORMATION*>(buffer));
        *information = NT_SUCCESS(status) ? sizeof(FILE_STANDARD_INFORMATION) : 0;
        return status;
    }
    case FileBasicInformation: {
        if (length < sizeof(FILE_BASIC_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        NTSTATUS status = open.QueryBasic(static_cast<FILE_BASIC_INFORMATION*>(buffer));
        *information = NT_SUCCESS(status) ? sizeof(FILE_BASIC_INFORMATION) : 0;
        return status;
    }
    case FileAlignmentInformation: {
        if (length < sizeof(FILE_ALIGNMENT_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        if (open.kind() == OpenFile::Kind::Volume) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        static_cast<FILE_ALIGNMENT_INFORMATION*>(buffer)->AlignmentRequirement = open.AlignmentRequirement();
        *information = sizeof(FILE_ALIGNMENT_INFORMATION);
        return STATUS_SUCCESS;
    }
    default:
        // What a file system answers for a class it does not keep (the I/O
        // manager has refused the classes no file system knows).
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS Set(OpenFile& open, FILE_INFORMATION_CLASS informationClass, const void* buffer, ULONG length)
{
    switch (informationClass) {
    case FileEndOfFileInformation:
        if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        return open.SetEndOfFile(static_cast<const FILE_END_OF_FILE_INFORMATION*>(buffer)->EndOfFile.QuadPart);
    case FileBasicInformation:
        // Divergence: the platform sets times and attributes; the host keeps
        // the host file's own and says so.
        return STATUS_NOT_SUPPORTED;
    default: return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_QUERY_INFORMATION");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR information = 0;
    NTSTATUS status = Query(OpenFile::Of(stack->FileObject), stack->Parameters.QueryFile.FileInformationClass,
                            irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length, &information);
    return CompleteRequest(irp, status, information);
}

NTSTATUS DispatchSetInformation(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_SET_INFORMATION");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = Set(OpenFile::Of(stack->FileObject), stack->Parameters.SetFile.FileInformationClass,
                          irp->AssociatedIrp.SystemBuffer, stack->Parameters.SetFile.Length);
    return CompleteRequest(irp, status, 0);
}

}  // namespace host::fs
