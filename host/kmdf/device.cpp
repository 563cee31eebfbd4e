#include "host/kmdf/device.h"

#include <utility>

#include "host/io/device_objects.h"
#include "host/ke/bugcheck.h"
#include "host/io/symbolic_links.h"
#include "host/kmdf/counted_string.h"
#include "host/kmdf/file_object.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/object_table.h"
#include "host/kmdf/request.h"

namespace host::kmdf {
namespace {

// The WDM device's extension: the framework handle, behind a signature that
// tells a framework device from any other.
struct DeviceExtension {
    ULONGLONG signature;
    WDFDEVICE device;
};
constexpr ULONGLONG kDeviceSignature = 0x6563697665447846ull;  // "FxDevice" in memory

}  // namespace

Device::Device(std::shared_ptr<Driver> driver, DeviceSettings settings)
    : Object(ObjectKind::Device), driver_(std::move(driver)), settings_(std::move(settings))
{
}

NTSTATUS Device::Create(const std::shared_ptr<Driver>& driver, const DeviceSettings& settings,
                        const ContextLayout& context, std::shared_ptr<Device>* device)
{
    auto created = std::make_shared<Device>(driver, settings);
    CountedString sddl(settings.sddl);
    std::optional<CountedString> name;
    if (settings.name) {
        name.emplace(*settings.name);
    }
    // The device is opened only through its name or link, and the security
    // descriptor guards the whole namespace below the name too.
    NTSTATUS status = io::CreateDevice(driver->wdm(), sizeof(DeviceExtension),
                                       name ? name->get() : nullptr, settings.type,
                                       FILE_DEVICE_SECURE_OPEN, FALSE, sddl.get(), &created->wdm_);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (settings.ioType) {
    case WdfDeviceIoBuffered: created->wdm_->Flags |= DO_BUFFERED_IO; break;
    case WdfDeviceIoDirect: created->wdm_->Flags |= DO_DIRECT_IO; break;
    default: break;  // neither: the caller's buffer is passed as it is
    }
    void* memory = nullptr;
    if (!context.empty()) {
        created->contexts().Add(context, &memory);
    }
    if (!ObjectTable::Instance().Insert(created, driver.get())) {
        // The driver is being unloaded.
        io::DeleteDevice(created->wdm_);
        return STATUS_DELETE_PENDING;
    }
    auto* extension = static_cast<DeviceExtension*>(created->wdm_->DeviceExtension);
    extension->device = static_cast<WDFDEVICE>(created->handle());
    extension->signature = kDeviceSignature;
    *device = std::move(created);
    return STATUS_SUCCESS;
}

std::shared_ptr<Device> Device::FromWdm(PDEVICE_OBJECT wdm)
{
    if (wdm == nullptr || wdm->DeviceExtension == nullptr) {
        return nullptr;
    }
    const auto* extension = static_cast<const DeviceExtension*>(wdm->DeviceExtension);
    if (extension->signature != kDeviceSignature) {
        return nullptr;
    }
    std::shared_ptr<Object> object = ObjectTable::Instance().Find(extension->device);
    if (object == nullptr || object->kind() != ObjectKind::Device || object->deleting()) {
        return nullptr;
    }
    return std::static_pointer_cast<Device>(object);
}

void Device::FinishInitializing()
{
    wdm_->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
}

NTSTATUS Device::CreateSymbolicLink(std::u16string_view linkName)
{
    if (!settings_.name) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (link_) {
            Unsupported("WdfDeviceCreateSymbolicLink", "a second symbolic link of one device");
        }
    }
    NTSTATUS status = io::CreateSymbolicLink(linkName, *settings_.name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    link_ = std::u16string(linkName);
    return STATUS_SUCCESS;
}

std::shared_ptr<IoQueue> Device::defaultQueue() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return defaultQueue_;
}

bool Device::SetDefaultQueue(std::shared_ptr<IoQueue> queue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (defaultQueue_ != nullptr) {
        return false;
    }
    defaultQueue_ = std::move(queue);
    return true;
}

void Device::ClearDefaultQueue(const IoQueue* queue)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (defaultQueue_.get() == queue) {
        defaultQueue_.reset();
    }
}

NTSTATUS Device::Enqueue(const std::shared_ptr<Request>& request)
{
    std::shared_ptr<IoQueue> queue = defaultQueue();
    if (queue == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return queue->Accept(request);
}

void Device::AddFileObject(PFILE_OBJECT wdm, std::shared_ptr<FileObject> file)
{
    std::lock_guard<std::mutex> guard(mutex_);
    files_[wdm] = std::move(file);
}

std::shared_ptr<FileObject> Device::FindFileObject(PFILE_OBJECT wdm) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(wdm);
    return it == files_.end() ? nullptr : it->second;
}

void Device::ForgetFileObject(PFILE_OBJECT wdm)
{
    std::lock_guard<std::mutex> guard(mutex_);
    files_.erase(wdm);
}

void Device::Dispose()
{
    // The children (queue, work items, wait locks, file objects) are gone
    // already; the link goes before the name it points to.
    std::optional<std::u16string> link;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        link = std::exchange(link_, std::nullopt);
        files_.clear();
        defaultQueue_.reset();
    }
    if (link) {
        // The framework deletes the link by the name the driver gave it, from
        // the system's context (the thread that tears the device down), and
        // ignores the result. In the system's context \DosDevices and \??
        // mean \GLOBAL??, whoever created the link: one that a driver made
        // while impersonating a user went into that user's DOS devices and is
        // not found again, and a global link of the same name is deleted
        // instead, as on the platform.
        security::ActAs system(security::System());
        (void)io::DeleteSymbolicLink(*link);
    }
    io::DeleteDevice(wdm_);
}

}  // namespace host::kmdf
