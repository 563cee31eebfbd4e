// The framework device and its file objects, and the device routines:
// creation, initialisation and links at PASSIVE_LEVEL; the queries and
// WdfDeviceEnqueueRequest at up to DISPATCH_LEVEL.
#include "host/kmdf/device.h"

#include <memory>
#include <utility>

#include "kmdf.h"
#include "host/fault/fault_plan.h"
#include "host/io/device_objects.h"
#include "host/io/symbolic_links.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/kmdf/io_queue.h"
#include "host/kmdf/object.h"
#include "host/kmdf/request.h"
#include "host/kmdf/support.h"
#include "host/rtl/utf16.h"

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
    NTSTATUS status = io::CreateDevice(driver->wdm(), sizeof(DeviceExtension), name ? name->get() : nullptr,
                                       settings.type, FILE_DEVICE_SECURE_OPEN, FALSE, sddl.get(), &created->wdm_);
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

FileObject::FileObject(const std::shared_ptr<Device>& device, PFILE_OBJECT wdm)
    : Object(ObjectKind::FileObject), device_(device), wdm_(wdm)
{
}

std::shared_ptr<FileObject> FileObject::Create(const std::shared_ptr<Device>& device, PFILE_OBJECT wdm)
{
    auto file = std::make_shared<FileObject>(device, wdm);
    const ContextLayout& context = device->settings().fileObjects->context;
    if (!context.empty()) {
        void* memory = nullptr;
        file->contexts().Add(context, &memory);
    }
    if (!ObjectTable::Instance().Insert(file, device.get())) {
        return nullptr;
    }
    device->AddFileObject(wdm, file);
    return file;
}

void FileObject::Dispose()
{
    if (std::shared_ptr<Device> device = device_.lock()) {
        device->ForgetFileObject(wdm_);
    }
}

}  // namespace host::kmdf

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

namespace {

std::shared_ptr<host::kmdf::Device> GetDevice(WDFDEVICE device, const char* routine)
{
    return ObjectTable::Instance().Get<host::kmdf::Device>(device, ObjectKind::Device, routine);
}

}  // namespace

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                    WDFDEVICE* Device)
{
    const char* routine = "WdfDeviceCreate";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    if (DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Device = nullptr;
    WDFDEVICE_INIT& init = host::kmdf::CheckDeviceInit(*DeviceInit, routine);
    host::kmdf::ObjectSettings settings;
    status = host::kmdf::ReadObjectAttributes(DeviceAttributes, ObjectKind::Device, routine, &settings);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Divergence: a device's parent is always its driver, and the real
    // framework refuses any other with a status of its own
    // (STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED) that the host does not define.
    if (settings.parent != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<host::kmdf::Device> device;
    status = host::kmdf::Device::Create(init.driver, init.settings, settings.context, &device);
    if (!NT_SUCCESS(status)) {
        return status;  // the init stays the caller's
    }
    host::kmdf::FreeDeviceInit(*DeviceInit);
    *DeviceInit = nullptr;
    *Device = static_cast<WDFDEVICE>(device->handle());
    return STATUS_SUCCESS;
}

extern "C" VOID WdfControlFinishInitializing(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfControlFinishInitializing");
    host::fault::Observe("WdfControlFinishInitializing");
    GetDevice(Device, "WdfControlFinishInitializing")->FinishInitializing();
}

extern "C" NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    const char* routine = "WdfDeviceCreateSymbolicLink";
    host::RequireIrqlAtMost(PASSIVE_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Device> device = GetDevice(Device, routine);
    if (SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return device->CreateSymbolicLink(host::View(*SymbolicLinkName));
}

// The queries below cannot fail on the platform, so the fault plan only
// counts them: a NULL from them would be a failure the driver never meets.

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceGetDefaultQueue");
    host::fault::Observe("WdfDeviceGetDefaultQueue");
    std::shared_ptr<host::kmdf::IoQueue> queue = GetDevice(Device, "WdfDeviceGetDefaultQueue")->defaultQueue();
    return queue == nullptr ? nullptr : static_cast<WDFQUEUE>(queue->handle());
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfDeviceGetDriver");
    host::fault::Observe("WdfDeviceGetDriver");
    return static_cast<WDFDRIVER>(GetDevice(Device, "WdfDeviceGetDriver")->driver().handle());
}

extern "C" NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    const char* routine = "WdfDeviceEnqueueRequest";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    std::shared_ptr<host::kmdf::Device> device = GetDevice(Device, routine);
    auto request = ObjectTable::Instance().Get<host::kmdf::Request>(Request, ObjectKind::Request, routine);
    if (request->device() != device) {
        host::kmdf::Violation(routine, "request " + host::kmdf::FormatHandle(Request) + " belongs to another device");
    }
    return device->Enqueue(request);
}
