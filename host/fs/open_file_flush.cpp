// Flushing the host files kernel handles hold, found through the system's
// handle table: every kernel handle lives there.
#include "host/fs/open_file_flush.h"

#include "host/fs/data_sync.h"
#include "host/fs/open_file.h"
#include "host/fs/shared_file_table.h"
#include "host/fs/volume.h"
#include "host/io/file_objects.h"
#include "host/ke/irql.h"
#include "host/ob/handle_table.h"
#include "host/rtl/errno_status.h"

namespace host::fs {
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
