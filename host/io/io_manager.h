// The I/O manager's entry points, shared by the Zw routines (system handle
// table, kernel mode) and the client API (the process's table, user mode):
// open, read, write, device and file-system control, file information, close.
// Each resolves the handle, checks the handle's granted access, builds the IRP
// (buffered, direct or neither I/O as the target device asks), sends it and
// waits for its completion. No lock of the I/O manager is held while a driver
// runs; a synchronous file object's own lock is, as on the platform.
#pragma once

#include <string_view>

#include "io.h"
#include "host/ob/handle_table.h"

namespace host::io {

// Who makes an I/O-manager call: the handle table its handles live in and
// the processor mode the request carries (the platform's RequestorMode).
struct Caller {
    ob::HandleTable& handles;
    KPROCESSOR_MODE mode;  // UserMode: access is always checked on open
    // The Zw subset: the driver uses synchronous handles only, so any other
    // handle is outside what the host implements.
    const char* synchronousOnly;  // the routine to name, or nullptr
};

struct CreateParameters {
    std::u16string_view path;
    ACCESS_MASK desiredAccess = 0;
    ULONG objectAttributes = OBJ_CASE_INSENSITIVE;  // OBJ_FORCE_ACCESS_CHECK matters
    ULONG fileAttributes = 0;
    ULONG shareAccess = 0;
    ULONG disposition = FILE_OPEN;
    ULONG createOptions = 0;
};

// On success *handle is the new handle and ioStatus->Information the create's
// result (FILE_OPENED, ...). On failure nothing stays open.
NTSTATUS CreateFile(const Caller& caller, const CreateParameters& parameters, ob::HandleValue* handle,
                    IO_STATUS_BLOCK* ioStatus);

// byteOffset NULL (or FILE_USE_FILE_POINTER_POSITION) on a synchronous file
// object: its current byte offset, which moves past what was transferred.
NTSTATUS ReadFile(const Caller& caller, ob::HandleValue handle, void* buffer, ULONG length, const LONGLONG* byteOffset,
                  ULONG key, IO_STATUS_BLOCK* ioStatus);
NTSTATUS WriteFile(const Caller& caller, ob::HandleValue handle, const void* buffer, ULONG length,
                   const LONGLONG* byteOffset, ULONG key, IO_STATUS_BLOCK* ioStatus);

enum class ControlMajor { Device, FileSystem };
// For METHOD_BUFFERED, ioStatus->Information is the count copied back.
NTSTATUS ControlFile(const Caller& caller, ob::HandleValue handle, ControlMajor major, ULONG code, const void* input,
                     ULONG inputLength, void* output, ULONG outputLength, IO_STATUS_BLOCK* ioStatus);

NTSTATUS QueryInformationFile(const Caller& caller, ob::HandleValue handle, void* information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass, IO_STATUS_BLOCK* ioStatus);
NTSTATUS SetInformationFile(const Caller& caller, ob::HandleValue handle, const void* information, ULONG length,
                            FILE_INFORMATION_CLASS informationClass, IO_STATUS_BLOCK* ioStatus);

NTSTATUS CloseHandle(const Caller& caller, ob::HandleValue handle);

}  // namespace host::io
