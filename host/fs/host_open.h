// The host side of a create: a disposition and create options carried out
// with Linux calls on a host path. Runs with whatever file-access rights the
// calling thread has (the create handler takes on the requester's first when
// the open must be checked). Does no share-access check and does not empty
// an existing file: the create handler does both, in that order, once it
// knows the file is not in use against its share mode.
#pragma once

#include <sys/stat.h>

#include <string>

#include "io.h"
#include "host/fs/host_fd.h"

namespace host::fs {

struct HostOpenRequest {
    std::string path;        // the host path named
    std::string parentPath;  // the folder holding it (the path itself for a drive root)
    ULONG disposition = FILE_OPEN;
    bool directoryFile = false;      // FILE_DIRECTORY_FILE
    bool nonDirectoryFile = false;   // FILE_NON_DIRECTORY_FILE
    bool mustBeDirectory = false;    // the name ended in a backslash
    bool wantRead = false;           // FILE_READ_DATA
    bool wantWrite = false;          // FILE_WRITE_DATA or FILE_APPEND_DATA
    bool noncached = false;          // FILE_NO_INTERMEDIATE_BUFFERING
    bool writeThrough = false;       // FILE_WRITE_THROUGH
    bool readOnlyAttribute = false;  // FILE_ATTRIBUTE_READONLY for a new file
};

struct HostOpenResult {
    HostFd fd;
    ULONG_PTR information = 0;  // FILE_OPENED, FILE_CREATED, ...
    bool directory = false;
    bool truncate = false;  // an existing file the disposition empties
    bool directIo = false;  // O_DIRECT is in effect
    // The mode a non-cached open was made in (the caller's, CacheModeOfCaller).
    CacheMode cacheMode = CacheMode::None;
    struct stat st {};
};

NTSTATUS OpenHostFile(const HostOpenRequest& request, HostOpenResult* result);

}  // namespace host::fs
