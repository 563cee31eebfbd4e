// A handle resolved for one request: the file object with a reference, the
// access the handle was granted, and the synchronous file object's lock held
// for the request's duration.
#pragma once

#include <mutex>

#include "host/io/file_objects.h"
#include "host/io/io_manager.h"

namespace host::io {

class OpenHandle {
public:
    // STATUS_INVALID_HANDLE for a handle that is not open in the caller's
    // table, STATUS_OBJECT_TYPE_MISMATCH for one that is not a file's.
    NTSTATUS Resolve(const Caller& caller, ob::HandleValue handle);

    FileHost* host() const { return file_; }
    PFILE_OBJECT file() const { return file_->file(); }
    ACCESS_MASK granted() const { return entry_.grantedAccess; }
    bool synchronous() const { return (file()->Flags & FO_SYNCHRONOUS_IO) != 0; }
    bool Grants(ACCESS_MASK access) const { return (entry_.grantedAccess & access) == access; }

    // Takes the synchronous file object's lock until the end of the request.
    void Serialize();

private:
    ob::HandleEntry entry_;
    FileHost* file_ = nullptr;
    std::unique_lock<std::mutex> serial_;
};

}  // namespace host::io
