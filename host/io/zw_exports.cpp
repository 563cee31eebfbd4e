// The Zw file routines: the driver's I/O on files and devices through handles
// of the system's table, as kernel mode. The driver uses synchronous handles
// only; each call waits for its request to complete.
#include "zw.h"
#include "host/fault/fault_plan.h"
#include "host/io/io_manager.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ob/handle_table.h"
#include "host/ob/object_namespace.h"
#include "host/rtl/utf16.h"

namespace {

// Gathers what a request needs to know of its issuer: the system handle table, kernel mode and a
// routine name. The read, write, query, set and control calls pass their own names; ZwCreateFile
// and ZwClose pass null.
host::io::Caller KernelCaller(const char* routine)
{
    return host::io::Caller{host::ob::SystemHandles(), KernelMode, routine};
}

// The host handles a handle as an integer, the driver as a pointer-sized HANDLE. This cast checks
// nothing, so a null or stale handle reaches the called routine as it is. ZwCreateFile and
// ZwOpenSymbolicLinkObject cast the other way when they hand a handle out.
host::ob::HandleValue ValueOf(HANDLE handle)
{
    return reinterpret_cast<host::ob::HandleValue>(handle);
}

// Completion by event, APC or completion port is outside the subset: every
// call here completes before it returns.
void RequireSynchronousCall(const char* routine, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext)
{
    // One non-null argument is enough to stop, even a context without a routine. Unsupported does
    // not return, so a caller that gets past this check has all three null.
    if (event != nullptr || apcRoutine != nullptr || apcContext != nullptr) {
        host::Unsupported(routine, "completion through an event or an APC");
    }
}

}  // namespace

// Refuses bad arguments in two ways: a mistake a real driver could make gives an error status,
// while a feature outside the subset stops the process through Unsupported. What remains is packed
// into CreateParameters for host::io::CreateFile, which does the opening.
extern "C" NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                       PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    // The IRQL check comes before the fault plan here and in the other routines, so an injected
    // failure cannot hide a call made at the wrong IRQL.
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    // Left unset on purpose: it is read only after ShouldFail has returned true. An injected
    // failure returns before the arguments are looked at, so the handle and the status block stay
    // as the caller left them.
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwCreateFile", &injected)) {
        return injected;
    }
    // Must precede the checks below, which read through ObjectAttributes.
    if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes->RootDirectory != nullptr) {
        host::Unsupported("ZwCreateFile", "a name relative to a root directory");
    }
    if (ObjectAttributes->SecurityDescriptor != nullptr) {
        host::Unsupported("ZwCreateFile", "a security descriptor for a new file");
    }
    // A pointer to an allocation size of 0 counts as no size, so it passes; a size of 4096 stops.
    // For extended attributes either a buffer or a non-zero length is enough to stop.
    if ((AllocationSize != nullptr && AllocationSize->QuadPart != 0) || EaBuffer != nullptr || EaLength != 0) {
        host::Unsupported("ZwCreateFile", "an allocation size or extended attributes");
    }
    // Length counts bytes and a UTF-16 unit takes two, so an odd length such as 7 would cut the
    // fourth character in half. An empty name has length 0, passes here and is left to CreateFile.
    if (ObjectAttributes->ObjectName == nullptr || (ObjectAttributes->ObjectName->Length & 1) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    host::io::CreateParameters parameters;
    parameters.path = host::View(*ObjectAttributes->ObjectName);
    parameters.desiredAccess = DesiredAccess;
    parameters.objectAttributes = ObjectAttributes->Attributes;
    parameters.fileAttributes = FileAttributes;
    parameters.shareAccess = ShareAccess;
    parameters.disposition = CreateDisposition;
    parameters.createOptions = CreateOptions;
    // CreateFile fills a local, so the caller's *FileHandle changes only on success.
    host::ob::HandleValue handle = 0;
    NTSTATUS status = host::io::CreateFile(KernelCaller(nullptr), parameters, &handle, IoStatusBlock);
    if (NT_SUCCESS(status)) {
        *FileHandle = reinterpret_cast<HANDLE>(handle);
    }
    // The status goes back as it came, since NT_SUCCESS also holds for codes other than
    // STATUS_SUCCESS.
    return status;
}

extern "C" NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                     PLARGE_INTEGER ByteOffset, PULONG Key)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwReadFile", &injected)) {
        return injected;
    }
    // Runs after the fault plan, so a call with an event that the plan fails returns the injected
    // status instead of stopping.
    RequireSynchronousCall("ZwReadFile", Event, ApcRoutine, ApcContext);
    // A missing ByteOffset stays a null pointer, which keeps it distinct from an explicit offset
    // of 0. A missing Key becomes 0, so the two look alike from here on.
    return host::io::ReadFile(KernelCaller("ZwReadFile"), ValueOf(FileHandle), Buffer, Length,
                              ByteOffset != nullptr ? &ByteOffset->QuadPart : nullptr, Key != nullptr ? *Key : 0,
                              IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                      PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                      PLARGE_INTEGER ByteOffset, PULONG Key)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwWriteFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwWriteFile", &injected)) {
        return injected;
    }
    RequireSynchronousCall("ZwWriteFile", Event, ApcRoutine, ApcContext);
    // Offset and key follow the same rules as in ZwReadFile: null offset stays null, null key
    // turns into 0.
    return host::io::WriteFile(KernelCaller("ZwWriteFile"), ValueOf(FileHandle), Buffer, Length,
                               ByteOffset != nullptr ? &ByteOffset->QuadPart : nullptr, Key != nullptr ? *Key : 0,
                               IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwQueryInformationFile", &injected)) {
        return injected;
    }
    // This routine has no event or APC parameters, hence no RequireSynchronousCall. The status
    // block moves from second place to last in the host's argument order.
    return host::io::QueryInformationFile(KernelCaller("ZwQueryInformationFile"), ValueOf(FileHandle), FileInformation,
                                          Length, FileInformationClass, IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                               ULONG Length, FILE_INFORMATION_CLASS FileInformationClass)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetInformationFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwSetInformationFile", &injected)) {
        return injected;
    }
    return host::io::SetInformationFile(KernelCaller("ZwSetInformationFile"), ValueOf(FileHandle), FileInformation,
                                        Length, FileInformationClass, IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode,
                                                PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                ULONG OutputBufferLength)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeviceIoControlFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwDeviceIoControlFile", &injected)) {
        return injected;
    }
    RequireSynchronousCall("ZwDeviceIoControlFile", Event, ApcRoutine, ApcContext);
    // Shares ControlFile with ZwFsControlFile; only the ControlMajor value and the routine name
    // tell the two apart.
    return host::io::ControlFile(KernelCaller("ZwDeviceIoControlFile"), ValueOf(FileHandle),
                                 host::io::ControlMajor::Device, IoControlCode, InputBuffer, InputBufferLength,
                                 OutputBuffer, OutputBufferLength, IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                          PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                                          ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFsControlFile");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwFsControlFile", &injected)) {
        return injected;
    }
    RequireSynchronousCall("ZwFsControlFile", Event, ApcRoutine, ApcContext);
    return host::io::ControlFile(KernelCaller("ZwFsControlFile"), ValueOf(FileHandle),
                                 host::io::ControlMajor::FileSystem, FsControlCode, InputBuffer, InputBufferLength,
                                 OutputBuffer, OutputBufferLength, IoStatusBlock);
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    // Divergence: the real platform bug-checks when a kernel-mode caller closes
    // a kernel handle that is not open (INVALID_KERNEL_HANDLE) under the
    // verifier; the host returns STATUS_INVALID_HANDLE, as for a user handle,
    // so a test can see the mistake as a status.
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    NTSTATUS injected;
    // An injected failure returns before CloseHandle, so the handle is still open and the driver
    // still has to close it.
    if (host::fault::ShouldFail("ZwClose", &injected)) {
        return injected;
    }
    return host::io::CloseHandle(KernelCaller(nullptr), ValueOf(Handle));
}

// Looks the name up in the object namespace, accepts only a symbolic link, and puts that object
// into the system handle table, the one ZwClose works on.
extern "C" NTSTATUS NTAPI ZwOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                                   POBJECT_ATTRIBUTES ObjectAttributes)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenSymbolicLinkObject");
    NTSTATUS injected;
    if (host::fault::ShouldFail("ZwOpenSymbolicLinkObject", &injected)) {
        return injected;
    }
    if (LinkHandle == nullptr || ObjectAttributes == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes->RootDirectory != nullptr) {
        host::Unsupported("ZwOpenSymbolicLinkObject", "a name relative to a root directory");
    }
    if (ObjectAttributes->ObjectName == nullptr || (ObjectAttributes->ObjectName->Length & 1) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    host::ob::ParseResult parsed;
    // The kind check below relies on this lookup returning the link itself and not the object it
    // points to.
    NTSTATUS status = host::ob::Namespace::Instance().Lookup(host::View(*ObjectAttributes->ObjectName), false, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A name below a device or file (the rest of the path goes to it) names
    // no link either.
    if (!parsed.remaining.empty() || parsed.object->kind() != host::ob::ObjectKind::SymbolicLink) {
        // Also reached when the whole name resolved, but to an object of another kind.
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Kernel mode: no access check, as for the platform's kernel callers.
    host::ob::HandleValue handle = host::ob::SystemHandles().Insert(std::move(parsed.object), DesiredAccess,
                                                                    ObjectAttributes->Attributes);
    *LinkHandle = reinterpret_cast<HANDLE>(handle);
    // The only way out that has written *LinkHandle; each earlier return leaves it untouched.
    return STATUS_SUCCESS;
}
