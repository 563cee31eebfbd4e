// The client API: what a user-mode program does with the driver's devices.
// A Process stands for one client process: its identity and its own handle
// table. Every call runs through the I/O manager exactly as a client's call
// would (path resolution, access checks, IRPs) on the calling thread, which
// acts as the process's identity for the duration. Destroying a Process
// closes its handles, as a process exit does.
//
// This header and host/client/text.h are the whole of what user mode sees of
// the host; a host with the driver loaded is started by
// host/system/driver_machine.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"  // the access rights and control codes a client passes
#include "nt_base.h"
#include "host/security/identity.h"

namespace host::client {

using Handle = std::uint64_t;  // 0 is never a valid handle

// The identity a process is created with: the system, an administrator or an
// ordinary user, each with its host credentials (uid, gid, groups).
using security::Administrator;
using security::Identity;
using security::IdentityPtr;
using security::System;
using security::User;
// How the host serves non-cached opens of host files (host/fs/cache_mode.h).
using fs::CacheMode;

// The object-manager path a Win32 device path names: \\.\X and \\?\X are
// \??\X; any other path is one already.
std::u16string ObjectPathOf(std::u16string_view path);

// Whether two object names are one name to the namespace, which ignores case
// as the platform does (host/rtl/upcase.h says how far).
bool SameObjectName(std::u16string_view a, std::u16string_view b);

// One object directory of DOS-device names (what \?? shows): \GLOBAL?? for
// everyone, or the directory of an ordinary user's logon session
// (\Sessions\0\DosDevices\<logon LUID>), whose names that user sees first.
struct DosDeviceDirectory {
    std::u16string path;
    std::optional<std::uint32_t> user;  // the uid whose logon session it is; nothing for \GLOBAL??
};

// The DOS-device directory of `user`'s logon session, or \GLOBAL?? for
// nothing. The one place that knows how the platform names them.
std::u16string DosDeviceDirectoryOf(std::optional<std::uint32_t> user);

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
    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess = 3);
    // Sends a device-control request; *information is the reported count.
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information);
    // Host extension: the same, with the process's token carrying the host's
    // cache-mode attribute for this request only (host/security/identity.h):
    // a host file the request's handling opens non-cached as the process
    // (the image a mount request names, which the driver opens impersonating
    // the requester) is cached in `imageCache` instead of the host's default,
    // and keeps that mode until it is closed.
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information, CacheMode imageCache);
    // Sends a file-system control request (NtFsControlFile), such as
    // FSCTL_LOCK_VOLUME on a volume handle; *information is the reported count.
    NTSTATUS FileSystemControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                               ULONG outputLength, ULONG_PTR* information);
    // Queries and sets one information class of an open file
    // (NtQueryInformationFile, NtSetInformationFile).
    NTSTATUS QueryInformation(Handle handle, void* information, ULONG length, ULONG informationClass,
                              ULONG_PTR* reported);
    NTSTATUS SetInformation(Handle handle, const void* information, ULONG length, ULONG informationClass);
    // Reads and writes at a byte offset; *information is the count moved.
    NTSTATUS Read(Handle handle, ULONGLONG offset, void* buffer, ULONG length, ULONG_PTR* information);
    NTSTATUS Write(Handle handle, ULONGLONG offset, const void* buffer, ULONG length, ULONG_PTR* information);
    NTSTATUS Close(Handle handle);
    // Closes every handle still open.
    void CloseAll();

    // Queries of the object namespace, as NtQuerySymbolicLinkObject and
    // NtQueryDirectoryObject answer them, for the process's identity (\??
    // is its own view). A logon session's DOS-device directory, and every
    // link in it, may be queried by its own user, administrators and the
    // system only; \Sessions\0\DosDevices itself by administrators and the
    // system: STATUS_ACCESS_DENIED for anyone else.
    //
    // The target of the link `path` (a final link is not followed);
    // STATUS_OBJECT_TYPE_MISMATCH when the name is no link.
    NTSTATUS QuerySymbolicLink(std::u16string_view path, std::u16string* target);
    // The names in the directory `path`, upper-cased order.
    NTSTATUS QueryDirectory(std::u16string_view path, std::vector<std::u16string>* names);
    // The DOS-device directories this process may list: \GLOBAL?? first, its
    // own logon session's (an ordinary user), then every user's (an
    // administrator or the system).
    std::vector<DosDeviceDirectory> QueryDosDeviceDirectories();
    // The driver object (\Driver\Marovel, \FileSystem\HostFs, ...) whose
    // device `path` leads to, links followed as an open would follow them;
    // *remaining is the rest of the path below the device. Opens nothing;
    // STATUS_OBJECT_TYPE_MISMATCH when the path names no device.
    NTSTATUS QueryDeviceDriver(std::u16string_view path, std::u16string* driverName, std::u16string* remaining);

    // Host extension: makes durable the host file (device, inode) that the
    // kernel's own handles hold open, for a caller holding `handle` with write
    // access (as NtFlushBuffersFile asks). A disk's writes reach its image
    // file through the driver's handle, and the driver has no flush, so only
    // the host can do it. STATUS_INVALID_HANDLE for a handle not open here,
    // STATUS_ACCESS_DENIED without write access, STATUS_NOT_FOUND when no
    // kernel handle holds the file; else the flush's status.
    NTSTATUS FlushHeldFile(Handle handle, std::uint64_t fileDevice, std::uint64_t fileInode);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace host::client
