// The share-access rule.
#include "host/fs/share_access.h"

namespace host::fs {

ShareRequest ShareRequest::From(ACCESS_MASK access, ULONG shareAccess)
{
    ShareRequest request;
    request.read = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    request.write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    request.remove = (access & DELETE) != 0;
    request.sharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    request.sharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    request.sharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    return request;
}

bool ShareAccess::Conflicts(const ShareRequest& request) const
{
    if (!request.Counts()) {
        return false;
    }
    // What it asks for, every opener must share; what the openers hold, it
    // must share. One rule a line, so that each reads on its own.
    // clang-format off
    return (request.read && sharedRead_ < openCount_) ||
           (request.write && sharedWrite_ < openCount_) ||
           (request.remove && sharedDelete_ < openCount_) ||
           (readers_ != 0 && !request.sharedRead) ||
           (writers_ != 0 && !request.sharedWrite) ||
           (deleters_ != 0 && !request.sharedDelete);
    // clang-format on
}

void ShareAccess::Add(const ShareRequest& request)
{
    if (request.Counts()) {
        ++openCount_;
        readers_ += request.read;
        writers_ += request.write;
        deleters_ += request.remove;
        sharedRead_ += request.sharedRead;
        sharedWrite_ += request.sharedWrite;
        sharedDelete_ += request.sharedDelete;
    }
}

void ShareAccess::Remove(const ShareRequest& request)
{
    if (request.Counts()) {
        --openCount_;
        readers_ -= request.read;
        writers_ -= request.write;
        deleters_ -= request.remove;
        sharedRead_ -= request.sharedRead;
        sharedWrite_ -= request.sharedWrite;
        sharedDelete_ -= request.sharedDelete;
    }
}

}  // namespace host::fs
