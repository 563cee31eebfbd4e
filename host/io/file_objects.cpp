// File objects: creation, and the cleanup and close requests that end them.
#include "host/io/file_objects.h"

#include "host/io/irp_block.h"
#include "host/io/irp_flow.h"
#include "host/ke/irql.h"
#include "host/ke/system_workers.h"

namespace host::io {
namespace {

constexpr CSHORT IO_TYPE_FILE = 5;

// Sends a cleanup or close for the file object and waits for it. PASSIVE_LEVEL.
void SendFileRequest(PFILE_OBJECT file, UCHAR major)
{
    PDEVICE_OBJECT target = RelatedDevice(file);
    IssuedIrp irp(target->StackSize);
    PIO_STACK_LOCATION location = irp.FirstLocation();
    location->MajorFunction = major;
    location->FileObject = file;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    SendAndWait(target, irp.get());
}

}  // namespace

// Divergence: on the real platform a file system that dismounts gives the
// disk a fresh VPB and keeps the old one, whose DeviceObject still leads the
// file objects opened before to the old volume. The host keeps one VPB per
// disk for its whole life and has the file object remember its volume, to
// the same effect.
PDEVICE_OBJECT RelatedDevice(PFILE_OBJECT file)
{
    FileHost* host = FileHost::Cast(ob::ObjectFromBody(file, "IoGetRelatedDeviceObject"));
    if (host != nullptr && host->volume() != nullptr) {
        return TopOfStack(host->volume()->device());
    }
    return TopOfStack(file->DeviceObject);
}

FileHost::FileHost(ob::Ref<DeviceHost> device, std::u16string_view fileName)
    : ob::Object(ob::ObjectKind::File), fileName_(fileName), device_(std::move(device))
{
    ob::InitializeBody(&embedded_, this);
    FILE_OBJECT* file = &embedded_.body;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device_->device();
    file->FileName.Buffer = fileName_.data();
    file->FileName.Length = static_cast<USHORT>(fileName_.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = static_cast<USHORT>(file->FileName.Length + sizeof(WCHAR));
}

FileHost::~FileHost() = default;

ob::Ref<FileHost> FileHost::Create(ob::Ref<DeviceHost> device, std::u16string_view fileName)
{
    return ob::Ref<FileHost>::Adopt(new FileHost(std::move(device), fileName));
}

FileHost* FileHost::Cast(ob::Object* object)
{
    return object != nullptr && object->kind() == ob::ObjectKind::File ? static_cast<FileHost*>(object) : nullptr;
}

void FileHost::MarkOpened()
{
    opened_ = true;
    embedded_.body.Flags |= FO_HANDLE_CREATED;
}

void FileHost::LastHandleClosed()
{
    if (opened_) {
        SendFileRequest(file(), IRP_MJ_CLEANUP);
    }
    embedded_.body.Flags |= FO_CLEANUP_COMPLETE;
}

void FileHost::LastReferenceGone()
{
    // A reference may be dropped at raised IRQL (a completion routine, a
    // queue callback); the close request is then sent from a system worker,
    // as the platform defers object deletion.
    if (CurrentIrql() > PASSIVE_LEVEL) {
        workers::Queue([this] { CloseAndDelete(); });
        return;
    }
    CloseAndDelete();
}

void FileHost::CloseAndDelete()
{
    if (opened_) {
        SendFileRequest(file(), IRP_MJ_CLOSE);
        device_->RemoveOpen();
    }
    delete this;
}

}  // namespace host::io
