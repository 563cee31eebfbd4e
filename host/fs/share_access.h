// Share access of one host file between its openers, by the platform's rule:
// an open is granted when every existing opener's share mode allows the
// access it asks for, and its own share mode allows the access every existing
// opener holds. Only opens asking for read, write or delete access take part.
// Not locked: the open-file table serialises every use.
#pragma once

#include "io.h"

namespace host::fs {

// The part of an open that share access looks at.
struct ShareRequest {
    bool read = false;    // FILE_READ_DATA or FILE_EXECUTE
    bool write = false;   // FILE_WRITE_DATA or FILE_APPEND_DATA
    bool remove = false;  // DELETE
    bool sharedRead = false;
    bool sharedWrite = false;
    bool sharedDelete = false;

    static ShareRequest From(ACCESS_MASK access, ULONG shareAccess);
    // Whether the open takes part in share access at all.
    bool Counts() const { return read || write || remove; }
};

class ShareAccess {
public:
    // Whether `request` conflicts with the openers recorded so far (the
    // open then fails with STATUS_SHARING_VIOLATION).
    bool Conflicts(const ShareRequest& request) const;
    // Records an opener that does not conflict.
    void Add(const ShareRequest& request);
    // Drops an opener recorded by Add.
    void Remove(const ShareRequest& request);

    unsigned long openCount() const { return openCount_; }

private:
    unsigned long openCount_ = 0;
    unsigned long readers_ = 0;
    unsigned long writers_ = 0;
    unsigned long deleters_ = 0;
    unsigned long sharedRead_ = 0;
    unsigned long sharedWrite_ = 0;
    unsigned long sharedDelete_ = 0;
};

}  // namespace host::fs
