// IRP_MJ_CREATE on a host volume: the name left after the volume becomes a
// host path below the drive's folder, the disposition is carried out on it,
// the share access of the file's other openers is checked, and the open's
// state goes into the file object (FsContext: the shared file record,
// FsContext2: the open). An open the I/O manager marks SL_FORCE_ACCESS_CHECK
// touches the host with the requester's rights, any other with the host
// process's own.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "host/fs/host_fd.h"
#include "host/fs/fs_dispatch.h"
#include "host/fs/host_open.h"
#include "host/fs/open_file.h"
#include "host/fs/path_translation.h"
#include "host/fs/share_access.h"
#include "host/fs/volume.h"
#include "host/ke/bugcheck.h"
#include "host/rtl/errno_status.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"
#include "host/security/security_descriptor.h"

namespace host::fs {
namespace {

// Create options the host file system carries out or may ignore (hints).
constexpr ULONG kKnownOptions = FILE_DIRECTORY_FILE | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY |
                                FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_ALERT |
                                FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS;

// The access in file-specific rights; the I/O manager normally maps generic
// rights already.
ACCESS_MASK SpecificAccess(ACCESS_MASK access)
{
    const GENERIC_MAPPING& mapping = host::security::kFileGenericMapping;
    if (access & MAXIMUM_ALLOWED) {
        Unsupported("IRP_MJ_CREATE", "MAXIMUM_ALLOWED reaching the file system unresolved");
    }
    if (access & GENERIC_READ)
        access |= mapping.GenericRead;
    if (access & GENERIC_WRITE)
        access |= mapping.GenericWrite;
    if (access & GENERIC_EXECUTE)
        access |= mapping.GenericExecute;
    if (access & GENERIC_ALL)
        access |= mapping.GenericAll;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

void RecordAccessInFileObject(PFILE_OBJECT fileObject, const ShareRequest& share)
{
    fileObject->ReadAccess = share.read;
    fileObject->WriteAccess = share.write;
    fileObject->DeleteAccess = share.remove;
    fileObject->SharedRead = share.sharedRead;
    fileObject->SharedWrite = share.sharedWrite;
    fileObject->SharedDelete = share.sharedDelete;
}

// The lock other processes are to see for this open: a write lock for an
// open that writes (or empties the file), a read lock for one that reads its
// data, none for a folder or an open of attributes only.
CrossProcessLock::Level CrossProcessLevel(const HostOpenRequest& request, const HostOpenResult& opened,
                                          const ShareRequest& check)
{
    if (opened.directory) {
        return CrossProcessLock::Level::None;
    }
    if (check.write) {
        return CrossProcessLock::Level::Write;
    }
    return request.wantRead ? CrossProcessLock::Level::Read : CrossProcessLock::Level::None;
}

// An open of the volume itself (nothing after the device name): a handle to
// hold, not to transfer through.
NTSTATUS OpenVolume(PFILE_OBJECT fileObject, ULONG disposition, ACCESS_MASK access, ULONG_PTR* information)
{
    // A volume is there already and is no file to empty.
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    OpenFile::Setup setup;
    setup.kind = OpenFile::Kind::Volume;
    setup.access = access;
    fileObject->FsContext = nullptr;
    fileObject->FsContext2 = new OpenFile(std::move(setup));
    fileObject->Flags |= FO_VOLUME_OPEN;
    *information = FILE_OPENED;
    return STATUS_SUCCESS;
}

NTSTATUS Create(PDEVICE_OBJECT device, PIO_STACK_LOCATION stack, ULONG_PTR* information)
{
    PFILE_OBJECT fileObject = stack->FileObject;
    if (fileObject == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IRP_MJ_CREATE without a file object");
    }
    if (fileObject->RelatedFileObject != nullptr) {
        Unsupported("IRP_MJ_CREATE", "a name relative to another open file");
    }
    std::string folder;
    if (!FolderOfVolume(device, &folder)) {
        return STATUS_NO_SUCH_DEVICE;
    }

    const ULONG options = stack->Parameters.Create.Options & 0x00FFFFFF;
    const ULONG disposition = stack->Parameters.Create.Options >> 24;
    // Divergence: the platform carries out the other options (delete on
    // close, backup intent, ...). The host refuses them with a status rather
    // than ignore them or stop: a driver relying on one fails its tests, and
    // nothing a caller passes can take the host down.
    if ((options & ~kKnownOptions) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const bool directoryFile = (options & FILE_DIRECTORY_FILE) != 0;
    const bool nonDirectoryFile = (options & FILE_NON_DIRECTORY_FILE) != 0;
    if (disposition > FILE_OVERWRITE_IF || (directoryFile && nonDirectoryFile) ||
        (directoryFile && disposition != FILE_CREATE && disposition != FILE_OPEN && disposition != FILE_OPEN_IF)) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
    const ACCESS_MASK access = SpecificAccess(security != nullptr ? security->DesiredAccess : 0);
    const ShareRequest share = ShareRequest::From(access, stack->Parameters.Create.ShareAccess);

    std::u16string_view name = View(fileObject->FileName);
    if (name.empty()) {
        return OpenVolume(fileObject, disposition, access, information);
    }
    TranslatedPath translated;
    NTSTATUS status = TranslatePath(name, &translated);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    HostOpenRequest request;
    request.path = translated.HostPath(folder);
    request.parentPath = translated.ParentHostPath(folder);
    request.disposition = disposition;
    request.directoryFile = directoryFile;
    request.nonDirectoryFile = nonDirectoryFile;
    request.mustBeDirectory = translated.mustBeDirectory;
    request.wantRead = (access & FILE_READ_DATA) != 0;
    request.wantWrite = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    request.noncached = (options & FILE_NO_INTERMEDIATE_BUFFERING) != 0;
    request.writeThrough = (options & FILE_WRITE_THROUGH) != 0;
    request.readOnlyAttribute = (stack->Parameters.Create.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;

    HostOpenResult opened;
    {
        std::optional<host::security::FileAccessScope> requester;
        if (stack->Flags & SL_FORCE_ACCESS_CHECK) {
            requester.emplace(*host::security::Current());
            if (!requester->ok()) {
                return STATUS_ACCESS_DENIED;
            }
        }
        status = OpenHostFile(request, &opened);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Emptying a file writes it: the share check weighs that, so a file in
    // use by an opener that does not share writing is not emptied under it.
    ShareRequest check = share;
    check.write = check.write || opened.truncate;
    SharedFile* shared = nullptr;
    status = SharedFileTable::Instance().Open(opened.st.st_dev, opened.st.st_ino, check, share, opened.fd.get(),
                                              CrossProcessLevel(request, opened, check), &shared);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    OpenFile::Setup setup;
    setup.kind = opened.directory ? OpenFile::Kind::Directory : OpenFile::Kind::File;
    setup.shared = shared;
    setup.share = share;
    setup.access = access;
    setup.noncached = request.noncached && !opened.directory;
    setup.cacheMode = opened.cacheMode;
    setup.blockDevice = S_ISBLK(opened.st.st_mode);
    setup.sectorSize = opened.directory ? kDefaultSectorSize : DirectIoSectorSize(opened.fd.get());
    const bool truncate = opened.truncate;
    setup.fd = std::move(opened.fd);
    auto* open = new OpenFile(std::move(setup));
    if (truncate) {
        int result;
        do {
            result = ::ftruncate(open->fd(), 0);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            status = StatusFromErrno(errno);
            delete open;
            return status;
        }
    }
    fileObject->FsContext = shared;
    fileObject->FsContext2 = open;
    RecordAccessInFileObject(fileObject, share);
    *information = opened.information;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    RequireFileSystemIrql("host file system IRP_MJ_CREATE");
    ULONG_PTR information = 0;
    NTSTATUS status = Create(device, IoGetCurrentIrpStackLocation(irp), &information);
    return CompleteRequest(irp, status, NT_SUCCESS(status) ? information : 0);
}

}  // namespace host::fs
