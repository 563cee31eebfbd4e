// The client API: a user-mode process's calls, made on the calling thread as
// the process's identity, through the process's own handle table, with the
// I/O manager treating them as user-mode requests.
#include "host/client/client.h"

#include "host/fs/open_file.h"
#include "host/io/device_query.h"
#include "host/io/io_manager.h"
#include "host/ob/directory.h"
#include "host/ob/handle_table.h"
#include "host/ob/object_namespace.h"
#include "host/security/identity.h"

namespace host::client {

std::u16string ObjectPathOf(std::u16string_view path)
{
    if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' && (path[2] == u'.' || path[2] == u'?') &&
        path[3] == u'\\') {
        return u"\\??\\" + std::u16string(path.substr(4));
    }
    return std::u16string(path);
}

bool SameObjectName(std::u16string_view a, std::u16string_view b)
{
    return ob::NamesEqual(a, b);
}

std::u16string DosDeviceDirectoryOf(std::optional<std::uint32_t> user)
{
    if (!user) {
        return u"\\GLOBAL??";
    }
    // The namespace derives the directory name from an identity, so one is built here just for the
    // uid and dropped once the path has been made.
    return ob::Namespace::DosDevicesPathOf(*security::User(static_cast<uid_t>(*user), 0));
}

// What a Process keeps between calls. Members are destroyed in reverse order, so the handle table
// goes before the identity it was used under.
struct Process::State {
    explicit State(security::IdentityPtr who) : identity(std::move(who)) {}

    security::IdentityPtr identity;
    ob::HandleTable handles{ob::HandleTable::Owner::Process};

    // Built anew for each call; UserMode is what makes the I/O manager treat the request as coming
    // from a user-mode process.
    io::Caller caller() { return io::Caller{handles, UserMode, nullptr}; }
};

// Every call enters the I/O manager as the process: its identity for access
// checks and host file access, its handle table for user-mode references.
#define MAROVEL_CLIENT_CALL()                \
    security::ActAs actAs(state_->identity); \
    ob::ProcessCallScope processCall(&state_->handles)

Process::Process(security::IdentityPtr identity) : state_(std::make_unique<State>(std::move(identity))) {}

Process::~Process()
{
    // Must run while state_ still exists: CloseAll takes on the process's identity and handle
    // table from it, and state_ is released only after this body ends.
    CloseAll();
}

const security::IdentityPtr& Process::identity() const
{
    return state_->identity;
}

// Resolves the path to its object-manager form and asks the I/O manager for a handle in this
// process's table. *handle is written only on success, so after a failure the caller's variable
// keeps its old value.
NTSTATUS Process::Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess)
{
    MAROVEL_CLIENT_CALL();
    // Kept in a local that lasts until the function returns, so the text stays valid for the whole
    // create call.
    std::u16string objectPath = ObjectPathOf(path);
    io::CreateParameters parameters;
    parameters.path = objectPath;
    // As CreateFile asks: the handle can wait and read attributes, and is
    // synchronous, so the process's calls complete before they return.
    parameters.desiredAccess = access | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    parameters.fileAttributes = FILE_ATTRIBUTE_NORMAL;
    parameters.shareAccess = shareAccess;
    // Opens only what already exists; a missing name is an error and nothing is created.
    parameters.disposition = FILE_OPEN;
    // The platform accepts this option only together with SYNCHRONIZE, which is why that right is
    // added to the access above whatever the caller asked for.
    parameters.createOptions = FILE_SYNCHRONOUS_IO_NONALERT;
    IO_STATUS_BLOCK ioStatus{};
    ob::HandleValue value = 0;
    NTSTATUS status = io::CreateFile(state_->caller(), parameters, &value, &ioStatus);
    if (NT_SUCCESS(status)) {
        *handle = value;
    }
    return status;
}

namespace {

// A device-control request entering the I/O manager as `identity`: the
// process's own, or the process's with a host attribute for this request.
NTSTATUS DeviceControlAs(Process::State& state, security::IdentityPtr identity, Handle handle, ULONG code,
                         const void* input, ULONG inputLength, void* output, ULONG outputLength, ULONG_PTR* information)
{
    // Both guards last until the return, so the whole request runs under this identity and table;
    // they are undone in reverse order.
    security::ActAs actAs(std::move(identity));
    ob::ProcessCallScope processCall(&state.handles);
    // Zeroed so that a request refused before any count is set reports 0 rather than stack
    // contents.
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status = io::ControlFile(state.caller(), handle, io::ControlMajor::Device, code, input, inputLength,
                                      output, outputLength, &ioStatus);
    // The count is handed over whatever the status, since a call that does not succeed may still
    // report one. A caller with no use for it passes nullptr.
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

}  // namespace

NTSTATUS Process::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information)
{
    return DeviceControlAs(*state_, state_->identity, handle, code, input, inputLength, output, outputLength,
                           information);
}

NTSTATUS Process::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information, CacheMode imageCache)
{
    // The attribute travels with the identity the driver captures from this
    // thread in its caller-context callback and impersonates for the open.
    return DeviceControlAs(*state_, security::WithCacheMode(state_->identity, imageCache), handle, code, input,
                           inputLength, output, outputLength, information);
}

NTSTATUS Process::FileSystemControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                    ULONG outputLength, ULONG_PTR* information)
{
    MAROVEL_CLIENT_CALL();
    IO_STATUS_BLOCK ioStatus{};
    // Differs from DeviceIoControl in the major function alone, which decides whether the request
    // arrives as a file-system control or a device control.
    NTSTATUS status = io::ControlFile(state_->caller(), handle, io::ControlMajor::FileSystem, code, input, inputLength,
                                      output, outputLength, &ioStatus);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

NTSTATUS Process::QueryInformation(Handle handle, void* information, ULONG length, ULONG informationClass,
                                   ULONG_PTR* reported)
{
    MAROVEL_CLIENT_CALL();
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status = io::QueryInformationFile(state_->caller(), handle, information, length,
                                               static_cast<FILE_INFORMATION_CLASS>(informationClass), &ioStatus);
    if (reported != nullptr) {
        *reported = ioStatus.Information;
    }
    return status;
}

NTSTATUS Process::SetInformation(Handle handle, const void* information, ULONG length, ULONG informationClass)
{
    MAROVEL_CLIENT_CALL();
    IO_STATUS_BLOCK ioStatus{};
    // The status block is dropped: a set operation gives its caller the status alone.
    return io::SetInformationFile(state_->caller(), handle, information, length,
                                  static_cast<FILE_INFORMATION_CLASS>(informationClass), &ioStatus);
}

NTSTATUS Process::Read(Handle handle, ULONGLONG offset, void* buffer, ULONG length, ULONG_PTR* information)
{
    MAROVEL_CLIENT_CALL();
    IO_STATUS_BLOCK ioStatus{};
    // The I/O manager takes a signed offset, so offsets must stay below 2^63; a larger one would
    // turn negative. Passing the offset explicitly makes each read independent of earlier ones.
    LONGLONG byteOffset = static_cast<LONGLONG>(offset);
    NTSTATUS status = io::ReadFile(state_->caller(), handle, buffer, length, &byteOffset, 0, &ioStatus);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

NTSTATUS Process::Write(Handle handle, ULONGLONG offset, const void* buffer, ULONG length, ULONG_PTR* information)
{
    MAROVEL_CLIENT_CALL();
    IO_STATUS_BLOCK ioStatus{};
    LONGLONG byteOffset = static_cast<LONGLONG>(offset);
    NTSTATUS status = io::WriteFile(state_->caller(), handle, buffer, length, &byteOffset, 0, &ioStatus);
    if (information != nullptr) {
        *information = ioStatus.Information;
    }
    return status;
}

NTSTATUS Process::Close(Handle handle)
{
    MAROVEL_CLIENT_CALL();
    return io::CloseHandle(state_->caller(), handle);
}

// The destructor calls this too, so it may run on a table that an earlier call has already
// emptied.
void Process::CloseAll()
{
    MAROVEL_CLIENT_CALL();
    state_->handles.CloseAll();
}

NTSTATUS Process::QuerySymbolicLink(std::u16string_view path, std::u16string* target)
{
    MAROVEL_CLIENT_CALL();
    return ob::Namespace::Instance().QueryLink(ObjectPathOf(path), target);
}

NTSTATUS Process::QueryDirectory(std::u16string_view path, std::vector<std::u16string>* names)
{
    MAROVEL_CLIENT_CALL();
    return ob::Namespace::Instance().QueryList(path, names);
}

std::vector<DosDeviceDirectory> Process::QueryDosDeviceDirectories()
{
    std::vector<DosDeviceDirectory> directories = {{DosDeviceDirectoryOf(std::nullopt), std::nullopt}};
    const security::Identity& self = *state_->identity;
    // An ordinary user is denied the listing of the parent directory, so the user's own entry is
    // computed from the uid instead of being looked up.
    if (!self.IsAdministrator()) {
        directories.push_back({DosDeviceDirectoryOf(self.uid), self.uid});
        return directories;
    }
    // Every logon session's directory, by the names the host gives them.
    std::vector<std::u16string> names;
    if (NT_SUCCESS(QueryDirectory(ob::Namespace::kSessionDosDevices, &names))) {
        for (const std::u16string& name : names) {
            // Names that do not belong to a user's logon session yield no uid and are skipped.
            if (std::optional<uid_t> uid = ob::Namespace::UserOfDosDevicesName(name)) {
                directories.push_back({DosDeviceDirectoryOf(*uid), static_cast<std::uint32_t>(*uid)});
            }
        }
    }
    return directories;
}

NTSTATUS Process::QueryDeviceDriver(std::u16string_view path, std::u16string* driverName, std::u16string* remaining)
{
    MAROVEL_CLIENT_CALL();
    return io::DriverOfPath(ObjectPathOf(path), driverName, remaining);
}

NTSTATUS Process::FlushHeldFile(Handle handle, std::uint64_t fileDevice, std::uint64_t fileInode)
{
    MAROVEL_CLIENT_CALL();
    ob::HandleEntry entry;
    // Looks only in this process's own table, so a handle value from another Process does not
    // count.
    NTSTATUS status = state_->handles.Lookup(handle, &entry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Either write right is enough. Open adds only SYNCHRONIZE and FILE_READ_ATTRIBUTES by itself,
    // and neither is in this mask, so the caller must have asked for write access: a read-only
    // grant of 0x120089 masked with 0x6 gives 0 and is denied.
    if ((entry.grantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    return fs::FlushKernelOpenedFile(static_cast<dev_t>(fileDevice), static_cast<ino_t>(fileInode));
}

}  // namespace host::client
