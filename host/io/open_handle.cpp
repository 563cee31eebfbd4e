// Resolving a handle for one request.
#include "host/io/open_handle.h"

#include "host/ke/bugcheck.h"

namespace host::io {

NTSTATUS OpenHandle::Resolve(const Caller& caller, ob::HandleValue handle)
{
    NTSTATUS status = caller.handles.Lookup(handle, &entry_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // entry_ holds the reference, so the raw file_ stays valid while this OpenHandle keeps the
    // entry.
    file_ = FileHost::Cast(entry_.object.get());
    if (file_ == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (caller.synchronousOnly != nullptr && !synchronous()) {
        Unsupported(caller.synchronousOnly, "a handle opened for asynchronous I/O");
    }
    return STATUS_SUCCESS;
}

void OpenHandle::Serialize()
{
    // Needs a successful Resolve first, as synchronous() reads through file_. serial_ is declared
    // after entry_, so it unlocks before the reference goes.
    if (synchronous()) {
        serial_ = std::unique_lock(file_->synchronousLock());
    }
}

}  // namespace host::io
