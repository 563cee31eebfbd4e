// Opening and closing: path resolution to a device, the access check against
// the device's descriptor, the file object and IRP_MJ_CREATE; closing a handle.
#include <utility>

#include "host/io/device_objects.h"
#include "host/io/file_objects.h"
#include "host/io/io_manager.h"
#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/ob/access_mapping.h"
#include "host/ob/object_namespace.h"
#include "host/rawfs/raw_mount.h"
#include "host/security/identity.h"
#include "host/security/security_descriptor.h"

namespace host::io {
namespace {

// Turns a path into a handle on an opened device, and closes such handles. An open settles the
// granted access first, then counts itself on the device, finds the mounted volume if there is
// one, prepares the file object and sends the create to the top of the device stack. The handle is
// inserted only once the driver has succeeded. After the open has been counted, every failing exit
// has to take the count back, or an exclusive device would stay blocked.
constexpr ULONG kCreateOptionsMask = 0x00FFFFFF;

// The access an unchecked (trusted kernel) open is granted.
ACCESS_MASK UncheckedGrant(ACCESS_MASK desired)
{
    ACCESS_MASK granted = ob::MapGenericAccess(desired, security::kFileGenericMapping);
    // MAXIMUM_ALLOWED is a request and not a right, so it must not remain in a granted mask. With
    // no descriptor consulted to work out the maximum, full file access takes its place.
    if (granted & MAXIMUM_ALLOWED) {
        granted = (granted & ~MAXIMUM_ALLOWED) | FILE_ALL_ACCESS;
    }
    return granted;
}

// Records the open's options, access and sharing in the file object. It runs before the create is
// sent, so the driver already sees these fields while handling IRP_MJ_CREATE.
void SetFileObjectState(PFILE_OBJECT file, ACCESS_MASK granted, const CreateParameters& parameters)
{
    ULONG options = parameters.createOptions;
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
        file->Flags |= FO_SYNCHRONOUS_IO;
    }
    if (options & FILE_SYNCHRONOUS_IO_ALERT) {
        file->Flags |= FO_ALERTABLE_IO;
    }
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) {
        // SetPosition later tests this flag to insist on sector-aligned offsets.
        file->Flags |= FO_NO_INTERMEDIATE_BUFFERING;
    }
    if (options & FILE_RANDOM_ACCESS) {
        file->Flags |= FO_RANDOM_ACCESS;
    }
    // These come from the granted access, not the desired one, so an open with MAXIMUM_ALLOWED
    // shows what it really received. Execute counts as reading and append as writing.
    file->ReadAccess = (granted & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (granted & DELETE) != 0;
    file->SharedRead = (parameters.shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (parameters.shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (parameters.shareAccess & FILE_SHARE_DELETE) != 0;
}

}  // namespace

NTSTATUS CreateFile(const Caller& caller, const CreateParameters& parameters, ob::HandleValue* handle,
                    IO_STATUS_BLOCK* ioStatus)
{
    ob::ParseResult parsed;
    NTSTATUS status = ob::Namespace::Instance().Lookup(parameters.path, true, &parsed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (parsed.object->kind() != ob::ObjectKind::Device) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The downcast is valid only because the kind was checked just above. The reference moves out
    // of parsed.object, which must not be used from here on; parsed.remaining still is.
    auto device = ob::Ref<DeviceHost>::Adopt(static_cast<DeviceHost*>(parsed.object.Detach()));
    PDEVICE_OBJECT deviceObject = device->device();
    if (device->deleted() || (deviceObject->Flags & DO_DEVICE_INITIALIZING)) {
        return STATUS_NO_SUCH_DEVICE;
    }

    // A kernel caller is trusted unless it asks for the check; a client never
    // is. A file system checks access to the files below its volume itself.
    bool checkDue = caller.mode == UserMode || (parameters.objectAttributes & OBJ_FORCE_ACCESS_CHECK);
    ACCESS_MASK granted = 0;
    // An empty remainder means the volume itself is being opened, and that is checked here even
    // for a file system. A client opening a file below the volume takes the other branch, and the
    // check is passed on through SL_FORCE_ACCESS_CHECK.
    if (checkDue && (!device->IsFileSystem() || parsed.remaining.empty())) {
        status = security::AccessCheck(device->descriptor(), *security::Current(), parameters.desiredAccess,
                                       security::kFileGenericMapping, &granted);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        granted = UncheckedGrant(parameters.desiredAccess);
    }

    // An exclusive device admits one open at a time.
    if (device->AddOpen() > 1 && (deviceObject->Flags & DO_EXCLUSIVE)) {
        // The refused open was already counted, so it takes itself off again; otherwise the count
        // would never return to zero after the first holder closes.
        device->RemoveOpen();
        return STATUS_ACCESS_DENIED;
    }

    // A storage device: the create goes to the volume mounted on it, which
    // the first open mounts.
    ob::Ref<DeviceHost> volume;
    if (deviceObject->Vpb != nullptr) {
        status = rawfs::VolumeForOpen(deviceObject, &volume);
        if (!NT_SUCCESS(status)) {
            device->RemoveOpen();
            return status;
        }
    }
    // Starting at the top lets filters attached above the device or volume see the create. This
    // has to be worked out before volume is moved into the file object below.
    PDEVICE_OBJECT target = TopOfStack(volume ? volume->device() : deviceObject);

    ob::Ref<FileHost> file = FileHost::Create(device, parsed.remaining);
    PFILE_OBJECT fileObject = file->file();
    SetFileObjectState(fileObject, granted, parameters);
    if (volume) {
        fileObject->Vpb = deviceObject->Vpb;
        file->SetVolume(std::move(volume));
    }

    // Lives on this stack frame while the IRP points to it, which holds only because SendAndWait
    // does not return before the IRP has completed.
    IO_SECURITY_CONTEXT securityContext{};
    securityContext.DesiredAccess = granted;
    securityContext.FullCreateOptions = parameters.createOptions;

    IssuedIrp irp(target->StackSize);
    PIO_STACK_LOCATION location = irp.FirstLocation();
    location->MajorFunction = IRP_MJ_CREATE;
    location->Flags = checkDue ? SL_FORCE_ACCESS_CHECK : 0;
    location->Parameters.Create.SecurityContext = &securityContext;
    // The disposition takes the top 8 bits and the options the low 24. FILE_OPEN (1) with
    // FILE_SYNCHRONOUS_IO_NONALERT (0x20) gives 0x01000020.
    location->Parameters.Create.Options = (parameters.disposition << 24) |
                                          (parameters.createOptions & kCreateOptionsMask);
    location->Parameters.Create.FileAttributes = static_cast<USHORT>(parameters.fileAttributes);
    location->Parameters.Create.ShareAccess = static_cast<USHORT>(parameters.shareAccess);
    location->FileObject = fileObject;
    irp->RequestorMode = caller.mode;
    irp->Tail.Overlay.OriginalFileObject = fileObject;

    status = SendAndWait(target, irp.get());
    if (ioStatus != nullptr) {
        ioStatus->Status = status;
        ioStatus->Information = irp->IoStatus.Information;
    }
    if (!NT_SUCCESS(status)) {
        // The driver never saw a handle: no cleanup and no close follow.
        device->RemoveOpen();
        return status;
    }
    // Has to precede the insertion, which moves the reference out of file.
    file->MarkOpened();
    *handle = caller.handles.Insert(std::move(file), granted, parameters.objectAttributes);
    return STATUS_SUCCESS;
}

// Looks only in the caller's own table, so an equal handle value in another table is unaffected.
NTSTATUS CloseHandle(const Caller& caller, ob::HandleValue handle)
{
    return caller.handles.Close(handle);
}

}  // namespace host::io
