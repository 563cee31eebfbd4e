// Transfers on an open host file: straight between the host file and the
// caller's buffer with pread and pwrite, no copy and no allocation.
#include "host/fs/open_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/fs/volume.h"
#include "host/io/file_objects.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ob/handle_table.h"
#include "host/rtl/errno_status.h"

namespace host::fs {

OpenFile::OpenFile(Setup setup)
    : kind_(setup.kind),
      fd_(std::move(setup.fd)),
      shared_(setup.shared),
      share_(setup.share),
      access_(setup.access),
      noncached_(setup.noncached),
      blockDevice_(setup.blockDevice),
      sectorSize_(setup.sectorSize),
      syncAtClose_(setup.kind == Kind::File && setup.noncached && setup.cacheMode == CacheMode::Writeback &&
                   (setup.access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0)
{
}

OpenFile::~OpenFile()
{
    // A file object that is closed without a cleanup (never had a handle)
    // still gives up its share access.
    Cleanup();
    if (syncAtClose_) {
        // An open in writeback mode: a non-cached open that could write is made
        // durable at its close (an unmount's close of the image among them).
        // A close has no status to report a failure with.
        (void)DataSync(fd_.get());
    }
    fd_.Close();
    if (shared_ != nullptr) {
        SharedFileTable::Instance().Release(shared_);
    }
}

OpenFile& OpenFile::Of(PFILE_OBJECT fileObject)
{
    if (fileObject == nullptr || fileObject->FsContext2 == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "host file system: a request for a file object it did not open");
    }
    return *static_cast<OpenFile*>(fileObject->FsContext2);
}

void OpenFile::Cleanup()
{
    if (!cleanedUp_.exchange(true) && shared_ != nullptr) {
        SharedFileTable::Instance().DropShareAccess(shared_, share_);
    }
}

NTSTATUS OpenFile::CheckTransfer(bool write, LONGLONG offset, ULONG length, const void* buffer) const
{
    // A host volume is a folder of the host, with no bytes of its own to
    // move.
    if (kind_ != Kind::File) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // A handle that may only append has no right to write at an offset (the
    // host does not carry out writes to the end of the file).
    if (write && (access_ & FILE_WRITE_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (!write && (access_ & FILE_READ_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (offset < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length != 0 && buffer == nullptr) {
        return STATUS_INVALID_USER_BUFFER;
    }
    if (noncached_) {
        // The platform holds non-cached transfers to whole sectors in
        // aligned memory, and so does O_DIRECT; the rule holds even where the
        // host file system took the file buffered.
        auto address = reinterpret_cast<std::uintptr_t>(buffer);
        if (offset % sectorSize_ != 0 || length % sectorSize_ != 0 || address % sectorSize_ != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile::Read(LONGLONG offset, ULONG length, void* buffer, ULONG_PTR* transferred)
{
    *transferred = 0;
    NTSTATUS status = CheckTransfer(false, offset, length, buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    ULONG done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_.get(), bytes + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A failed request reports no data.
            return StatusFromErrno(errno);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<ULONG>(n);
        // A count short of a sector ends at the end of the file; asking again
        // from there would be an unaligned direct read.
        if (noncached_ && done % sectorSize_ != 0) {
            break;
        }
    }
    if (done == 0) {
        return STATUS_END_OF_FILE;
    }
    *transferred = done;
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile::Write(LONGLONG offset, ULONG length, const void* buffer, ULONG_PTR* transferred)
{
    *transferred = 0;
    NTSTATUS status = CheckTransfer(true, offset, length, buffer);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    ULONG done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd_.get(), bytes + done, length - done, offset + done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return StatusFromErrno(errno);
        }
        if (n == 0) {
            return StatusFromErrno(ENOSPC);
        }
        done += static_cast<ULONG>(n);
    }
    *transferred = done;
    return STATUS_SUCCESS;
}

NTSTATUS OpenFile::Flush()
{
    if (kind_ != Kind::File) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if ((access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    return ::fsync(fd_.get()) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

// Flushing the host files kernel handles hold, found through the system's
// handle table: every kernel handle lives there.

namespace {

// The host file system's open behind a file object, or nullptr for a file
// object of another driver or one whose open has been cleaned up.
const SharedFile* SharedFileOf(io::FileHost* file, PDRIVER_OBJECT hostFs)
{
    PFILE_OBJECT object = file->file();
    if (hostFs == nullptr || object->DeviceObject == nullptr || object->DeviceObject->DriverObject != hostFs) {
        return nullptr;
    }
    if (object->FsContext == nullptr || object->FsContext2 == nullptr) {
        return nullptr;
    }
    return static_cast<const SharedFile*>(object->FsContext);
}

}  // namespace

NTSTATUS FlushKernelOpenedFile(dev_t device, ino_t inode)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "FlushKernelOpenedFile");
    PDRIVER_OBJECT hostFs = HostFsDriver();
    bool held = false;
    NTSTATUS result = STATUS_SUCCESS;
    // Each entry keeps a reference of its file object, so the open and its
    // descriptor stay until the flush is done even if the driver closes its
    // handle meanwhile.
    for (const ob::HandleEntry& entry : ob::SystemHandles().Snapshot()) {
        io::FileHost* file = io::FileHost::Cast(entry.object.get());
        if (file == nullptr) {
            continue;
        }
        const SharedFile* shared = SharedFileOf(file, hostFs);
        if (shared == nullptr || shared->device != device || shared->inode != inode) {
            continue;
        }
        held = true;
        if ((entry.grantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
            continue;
        }
        NTSTATUS status = DataSync(OpenFile::Of(file->file()).fd());
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) {
            result = status;
        }
    }
    return held ? result : STATUS_NOT_FOUND;
}

}  // namespace host::fs
