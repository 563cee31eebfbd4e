// The host file system's driver object and its dispatch routines, but for
// the create (create_dispatch.cpp): what they share, cleanup and close,
// reads, writes and flushes, information queries and sets, and the answer
// to request kinds the host file system does not serve.
#include "host/fs/fs_dispatch.h"

#include "host/fs/open_file.h"
#include "host/fs/volume.h"
#include "host/io/irp_flow.h"
#include "host/ke/irql.h"
#include "zw.h"

namespace host::fs {

// What the dispatch routines share, and the answer to request kinds the
// host file system does not serve.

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

// The host file system's driver object: its dispatch table. Every request
// kind it does not serve is refused with a status.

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

// IRP_MJ_CLEANUP (the file object's last handle went: its share access stops
// counting) and IRP_MJ_CLOSE (its last reference went: the host descriptor is
// closed and the open's state freed).

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_CLEANUP");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    OpenFile::Of(stack->FileObject).Cleanup();
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_CLOSE");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT fileObject = stack->FileObject;
    delete &OpenFile::Of(fileObject);
    fileObject->FsContext = nullptr;
    fileObject->FsContext2 = nullptr;
    return CompleteRequest(irp, STATUS_SUCCESS, 0);
}

// IRP_MJ_READ, IRP_MJ_WRITE and IRP_MJ_FLUSH_BUFFERS on host files. The
// volume devices do neither buffered nor direct I/O, so the data moves
// between the host file and the requester's own buffer (UserBuffer, or the
// memory an MDL maps when a request comes with one).

namespace {

void* TransferBuffer(PIRP irp)
{
    if (irp->MdlAddress != nullptr) {
        return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    }
    return irp->UserBuffer;
}

}  // namespace

NTSTATUS DispatchRead(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_READ");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR transferred = 0;
    NTSTATUS status = OpenFile::Of(stack->FileObject)
                          .Read(stack->Parameters.Read.ByteOffset.QuadPart, stack->Parameters.Read.Length,
                                TransferBuffer(irp), &transferred);
    return CompleteRequest(irp, status, transferred);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_WRITE");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG_PTR transferred = 0;
    NTSTATUS status = OpenFile::Of(stack->FileObject)
                          .Write(stack->Parameters.Write.ByteOffset.QuadPart, stack->Parameters.Write.Length,
                                 TransferBuffer(irp), &transferred);
    return CompleteRequest(irp, status, transferred);
}

NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_FLUSH_BUFFERS");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return CompleteRequest(irp, OpenFile::Of(stack->FileObject).Flush(), 0);
}

// IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION on host files: the
// record in AssociatedIrp.SystemBuffer. Every class gets a status: the
// requests come from drivers and, through the I/O manager, from clients. The I/O manager answers
// FilePositionInformation itself, from the file object, so it never comes
// here.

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
