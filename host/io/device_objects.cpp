// Device objects: creation, deletion and the device stack.
#include "host/io/device_objects.h"

#include <string>

#include "host/io/driver_objects.h"
#include "host/ke/bugcheck.h"
#include "host/ob/object_namespace.h"
#include "host/rawfs/raw_mount.h"
#include "host/rtl/utf16.h"

namespace host::io {
namespace {

// Creates, identifies and deletes device objects. CreateDevice settles the security descriptor,
// fills the DEVICE_OBJECT embedded in a reference-counted DeviceHost, enters it in the namespace
// if it has a name and links it into its driver's list. DeleteDevice takes away the name and the
// link, then gives up the creation reference. From leads from a bare DEVICE_OBJECT pointer back to
// its host, and each device holds a reference on its driver, so the driver object outlasts its
// devices.
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_VPB = 10;
constexpr DEVICE_TYPE FILE_DEVICE_CD_ROM_FILE_SYSTEM = 0x00000003;
constexpr DEVICE_TYPE FILE_DEVICE_NETWORK_FILE_SYSTEM = 0x00000014;
constexpr DEVICE_TYPE FILE_DEVICE_TAPE = 0x0000001F;
constexpr DEVICE_TYPE FILE_DEVICE_VIRTUAL_DISK = 0x00000024;

// The descriptor of a device created without one.
security::SecurityDescriptorPtr DefaultDescriptor()
{
    // Parsed once, on the first call, then shared by the devices created without SDDL.
    static const security::SecurityDescriptorPtr descriptor = [] {
        security::SecurityDescriptorPtr parsed;
        NTSTATUS status = security::ParseSddl(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGWGX;;;WD)", &parsed);
        if (!NT_SUCCESS(status)) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "the default device descriptor does not parse");
        }
        return parsed;
    }();
    return descriptor;
}

// Storage devices get a VPB, through which a file system mounts on them.
bool TakesVpb(DEVICE_TYPE type)
{
    return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_TAPE ||
           type == FILE_DEVICE_VIRTUAL_DISK;
}

}  // namespace

DeviceHost::DeviceHost() : ob::Object(ob::ObjectKind::Device)
{
    ob::InitializeBody(&embedded_, this);
}

DeviceHost::~DeviceHost() = default;

DeviceHost* DeviceHost::From(PDEVICE_OBJECT device, const char* routine)
{
    ob::Object* object = ob::ObjectFromBody(device, routine);
    if (object->kind() != ob::ObjectKind::Device) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 std::string(routine) + " was given an object that is not a device");
    }
    return static_cast<DeviceHost*>(object);
}

bool DeviceHost::IsFileSystem() const
{
    DEVICE_TYPE type = embedded_.body.DeviceType;
    return type == FILE_DEVICE_DISK_FILE_SYSTEM || type == FILE_DEVICE_FILE_SYSTEM ||
           type == FILE_DEVICE_CD_ROM_FILE_SYSTEM || type == FILE_DEVICE_NETWORK_FILE_SYSTEM;
}

LONG DeviceHost::AddOpen()
{
    // fetch_add yields the count before the addition, so the first open returns 1. The atomic_ref
    // keeps concurrent opens and closes from losing updates to what is a plain LONG field.
    return std::atomic_ref<LONG>(embedded_.body.ReferenceCount).fetch_add(1) + 1;
}

void DeviceHost::RemoveOpen()
{
    std::atomic_ref<LONG>(embedded_.body.ReferenceCount).fetch_sub(1);
}

NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const UNICODE_STRING* name, DEVICE_TYPE type,
                      ULONG characteristics, BOOLEAN exclusive, const UNICODE_STRING* sddl, PDEVICE_OBJECT* device)
{
    DriverHost* driverHost = DriverHost::From(driver, "IoCreateDevice");
    security::SecurityDescriptorPtr descriptor = DefaultDescriptor();
    // SDDL that does not parse returns here, before a device is allocated, so there is nothing to
    // undo.
    if (sddl != nullptr) {
        NTSTATUS status = security::ParseSddl(View(*sddl), &descriptor);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    auto* host = new DeviceHost();
    ob::Ref<DeviceHost> created = ob::Ref<DeviceHost>::Adopt(host);
    host->descriptor_ = std::move(descriptor);
    host->driver_ = ob::Ref<ob::Object>::Share(driverHost);
    // The trailing () zeroes the extension. With size 0 nothing is allocated and DeviceExtension
    // is set to null below.
    if (extensionSize != 0) {
        host->extension_.reset(new std::byte[extensionSize]());
    }
    DEVICE_OBJECT* object = host->device();
    object->Type = IO_TYPE_DEVICE;
    object->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
    object->DriverObject = driver;
    object->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    object->Characteristics = characteristics;
    object->DeviceExtension = host->extension_.get();
    object->DeviceType = type;
    object->StackSize = 1;
    if (TakesVpb(type)) {
        host->vpb_ = std::make_unique<VPB>();
        host->vpb_->Type = IO_TYPE_VPB;
        host->vpb_->Size = sizeof(VPB);
        host->vpb_->RealDevice = object;
        object->Vpb = host->vpb_.get();
    }
    // The name goes in after the fields are filled, because a lookup can reach the device from
    // then on. A null or empty name leaves the device unnamed.
    if (name != nullptr && name->Length != 0) {
        object->Flags |= DO_DEVICE_HAS_NAME;
        NTSTATUS status = ob::Namespace::Instance().Insert(View(*name), host);
        if (!NT_SUCCESS(status)) {
            return status;  // `created` releases the device
        }
    }
    // Linked last, so that a failed Insert has already returned and the driver's list cannot point
    // at a released device.
    driverHost->LinkDevice(object);
    *device = created.Detach()->device();  // the creation reference, given up by IoDeleteDevice
    return STATUS_SUCCESS;
}

void DeleteDevice(PDEVICE_OBJECT device)
{
    DeviceHost* host = DeviceHost::From(device, "IoDeleteDevice");
    // The exchange lets one caller through even when two delete at once; the second sees true and
    // bug-checks instead of releasing the creation reference twice.
    if (host->deleted_.exchange(true)) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IoDeleteDevice: the device was already deleted");
    }
    ob::Namespace::Instance().RemoveName(host);
    DriverHost::From(device->DriverObject, "IoDeleteDevice")->UnlinkDevice(device);
    if (host->vpb_ != nullptr) {
        // A volume mounted on a storage device does not outlive it.
        rawfs::DiskDeleted(device);
    }
    // Must come last: without other references this frees the device. An open file object still
    // holds one, so the memory then stays until that file is closed.
    host->Release();
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device)
{
    // With B attached over A and C over B, starting at A gives C; a device with nothing attached
    // gives itself. No reference is taken on the result.
    while (device->AttachedDevice != nullptr) {
        device = device->AttachedDevice;
    }
    return device;
}

}  // namespace host::io
