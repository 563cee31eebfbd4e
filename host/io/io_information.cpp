// File information through a handle. The position is the file object's own
// and never reaches the driver; every other class goes to the driver as
// IRP_MJ_QUERY_INFORMATION / IRP_MJ_SET_INFORMATION with a system buffer.
#include <cstring>

#include "zw.h"
#include "host/io/device_objects.h"
#include "host/io/io_manager.h"
#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/io/open_handle.h"

namespace host::io {
namespace {

// One row of the request check: which directions a class supports, the shortest buffer it takes
// and the access each direction needs. An access of 0 names no right, and the access of an
// unsupported direction is not consulted.
struct ClassRule {
    FILE_INFORMATION_CLASS informationClass;
    ULONG minimumLength;
    bool queryable;
    bool settable;
    ACCESS_MASK queryAccess;  // what the handle must have been granted
    ACCESS_MASK setAccess;
};

// A class without a row is refused before any IRP is built, so supporting another one starts here.
// Each minimum is a nonzero structure size, which is why SendInformationRequest has no zero-length
// case.
constexpr ClassRule kClassRules[] = {
    {FileBasicInformation, sizeof(FILE_BASIC_INFORMATION), true, true, FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES},
    {FileStandardInformation, sizeof(FILE_STANDARD_INFORMATION), true, false, 0, 0},
    {FilePositionInformation, sizeof(FILE_POSITION_INFORMATION), true, true, 0, 0},
    {FileAlignmentInformation, sizeof(FILE_ALIGNMENT_INFORMATION), true, false, 0, 0},
    {FileEndOfFileInformation, sizeof(FILE_END_OF_FILE_INFORMATION), false, true, 0, FILE_WRITE_DATA},
};

// STATUS_INVALID_INFO_CLASS, STATUS_INFO_LENGTH_MISMATCH or STATUS_ACCESS_DENIED
// when the request cannot be made on this handle.
NTSTATUS CheckRequest(const OpenHandle& open, FILE_INFORMATION_CLASS informationClass, ULONG length, bool set)
{
    for (const ClassRule& rule : kClassRules) {
        if (rule.informationClass != informationClass) {
            continue;
        }
        // Direction is tested before length and access, so setting FileStandardInformation with a
        // length of 0 gives STATUS_INVALID_INFO_CLASS, not a length mismatch.
        if (!(set ? rule.settable : rule.queryable)) {
            return STATUS_INVALID_INFO_CLASS;
        }
        // A longer buffer passes, and its whole length goes on to the driver.
        if (length < rule.minimumLength) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        return open.Grants(set ? rule.setAccess : rule.queryAccess) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    }
    return STATUS_INVALID_INFO_CLASS;
}

// Moves the file object's offset without an IRP; a refused position leaves the old offset in
// place.
NTSTATUS SetPosition(PFILE_OBJECT file, const FILE_POSITION_INFORMATION& position)
{
    LONGLONG offset = position.CurrentByteOffset.QuadPart;
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unbuffered files need sector-aligned positions. A device that reports a SectorSize of 0
    // counts as 512: offset 1024 is accepted, while 1000 leaves 488 and is refused.
    if (file->Flags & FO_NO_INTERMEDIATE_BUFFERING) {
        ULONG sectorSize = file->DeviceObject->SectorSize != 0 ? file->DeviceObject->SectorSize : 512;
        if (offset % sectorSize != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    file->CurrentByteOffset.QuadPart = offset;
    return STATUS_SUCCESS;
}

// Expects CheckRequest to have passed for the same class, length and direction. Unlike the earlier
// refusals, a failure from the driver is also written to ioStatus.
NTSTATUS SendInformationRequest(const Caller& caller, const OpenHandle& open, bool set, void* information, ULONG length,
                                FILE_INFORMATION_CLASS informationClass, IO_STATUS_BLOCK* ioStatus)
{
    PFILE_OBJECT file = open.file();
    PDEVICE_OBJECT target = RelatedDevice(file);
    // Its destructor gives the IRP and system buffer back to the thread's cache or frees them, so
    // it has to outlive the wait and the read of IoStatus below.
    IssuedIrp irp(target->StackSize);
    PIO_STACK_LOCATION location = irp.FirstLocation();
    location->FileObject = file;
    void* system = AttachSystemBuffer(irp.get(), length);
    if (set) {
        location->MajorFunction = IRP_MJ_SET_INFORMATION;
        location->Parameters.SetFile.Length = length;
        location->Parameters.SetFile.FileInformationClass = informationClass;
        std::memcpy(system, information, length);
    } else {
        location->MajorFunction = IRP_MJ_QUERY_INFORMATION;
        location->Parameters.QueryFile.Length = length;
        location->Parameters.QueryFile.FileInformationClass = informationClass;
        // A cached IRP may keep the buffer of an earlier request. Clearing it stops those old
        // bytes from reaching the caller if the driver reports more than it wrote.
        std::memset(system, 0, length);
        // Completion copies Information bytes back to the caller, with length as the limit.
        SetCopyBack(irp.get(), information, length);
    }
    irp->RequestorMode = caller.mode;
    irp->UserBuffer = information;
    irp->Tail.Overlay.OriginalFileObject = file;

    NTSTATUS status = SendAndWait(target, irp.get());
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = irp->IoStatus.Information;
    }
    return status;
}

}  // namespace

NTSTATUS QueryInformationFile(const Caller& caller, ob::HandleValue handle, void* information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass, IO_STATUS_BLOCK* ioStatus)
{
    OpenHandle open;
    NTSTATUS status = open.Resolve(caller, handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CheckRequest(open, informationClass, length, false);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Taken before the position is read, because reads and writes on a synchronous file object
    // move the same offset under this serialisation.
    open.Serialize();
    if (informationClass == FilePositionInformation) {
        auto* position = static_cast<FILE_POSITION_INFORMATION*>(information);
        position->CurrentByteOffset = open.file()->CurrentByteOffset;
        if (ioStatus != nullptr) {
            ioStatus->Status = STATUS_SUCCESS;
            ioStatus->Information = sizeof(FILE_POSITION_INFORMATION);
        }
        return STATUS_SUCCESS;
    }
    return SendInformationRequest(caller, open, false, information, length, informationClass, ioStatus);
}

NTSTATUS SetInformationFile(const Caller& caller, ob::HandleValue handle, const void* information, ULONG length,
                            FILE_INFORMATION_CLASS informationClass, IO_STATUS_BLOCK* ioStatus)
{
    OpenHandle open;
    NTSTATUS status = open.Resolve(caller, handle);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CheckRequest(open, informationClass, length, true);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    open.Serialize();
    if (informationClass == FilePositionInformation) {
        // CheckRequest has already ensured that the buffer holds a whole
        // FILE_POSITION_INFORMATION.
        status = SetPosition(open.file(), *static_cast<const FILE_POSITION_INFORMATION*>(information));
        // A refused position leaves ioStatus untouched; the caller learns of it from the return
        // value.
        if (NT_SUCCESS(status) && ioStatus != nullptr) {
            ioStatus->Status = status;
            ioStatus->Information = 0;
        }
        return status;
    }
    // The cast serves the shared parameter type: the set branch copies out of the buffer and
    // registers no copy-back.
    return SendInformationRequest(caller, open, true, const_cast<void*>(information), length, informationClass,
                                  ioStatus);
}

}  // namespace host::io
