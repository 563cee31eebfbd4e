// The client API: what a user-mode program does with the driver's devices.
// A Process stands for one client process: its identity and its own handle
// table. Every call runs through the I/O manager exactly as a client's call
// would (path resolution, access checks, IRPs) on the calling thread, which
// acts as the process's identity for the duration. Destroying a Process
// closes its handles, as a process exit does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nt_base.h"
#include "host/security/identity.h"

namespace host::client {

using Handle = std::uint64_t;  // 0 is never a valid handle

class Process {
public:
    explicit Process(security::IdentityPtr identity);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    const security::IdentityPtr& identity() const;

    // Opens a Win32 device path (\\.\Marovel, \\.\E:) or an object-manager
    // path (\??\E:, \Device\Marovel) with the access mask. Share access
    // defaults to read and write.
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle,
                  ULONG shareAccess = 3);
    // Sends a device-control request; *information is the reported count.
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength,
                             void* output, ULONG outputLength, ULONG_PTR* information);
    // Sends a file-system control request (NtFsControlFile), such as
    // FSCTL_LOCK_VOLUME on a volume handle; *information is the reported count.
    NTSTATUS FileSystemControl(Handle handle, ULONG code, const void* input, ULONG inputLength,
                               void* output, ULONG outputLength, ULONG_PTR* information);
    // Queries and sets one information class of an open file
    // (NtQueryInformationFile, NtSetInformationFile).
    NTSTATUS QueryInformation(Handle handle, void* information, ULONG length, ULONG informationClass,
                              ULONG_PTR* reported);
    NTSTATUS SetInformation(Handle handle, const void* information, ULONG length, ULONG informationClass);
    // Reads and writes at a byte offset; *information is the count moved.
    NTSTATUS Read(Handle handle, ULONGLONG offset, void* buffer, ULONG length,
                  ULONG_PTR* information);
    NTSTATUS Write(Handle handle, ULONGLONG offset, const void* buffer, ULONG length,
                   ULONG_PTR* information);
    NTSTATUS Close(Handle handle);
    // Closes every handle still open.
    void CloseAll();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace host::client
