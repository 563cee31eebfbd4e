// Device objects: the DEVICE_OBJECT with its zeroed extension, its security
// descriptor and (for storage devices) its volume parameter block. A device is
// named in the namespace until IoDeleteDevice; its memory lives until the last
// reference (open file objects, ObReferenceObject) is gone.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "io.h"
#include "host/ob/object.h"
#include "host/security/security_descriptor.h"

namespace host::io {

class DeviceHost final : public ob::Object {
public:
    DEVICE_OBJECT* device() { return &embedded_.body; }
    void* Body() override { return device(); }

    // The device behind a DEVICE_OBJECT pointer; bug-checks for anything else.
    static DeviceHost* From(PDEVICE_OBJECT device, const char* routine);

    const security::SecurityDescriptor& descriptor() const { return *descriptor_; }
    bool deleted() const { return deleted_.load(std::memory_order_acquire); }
    // A file system's own device: it checks access to the files below it itself.
    bool IsFileSystem() const;

    // Open file objects on the device (DEVICE_OBJECT.ReferenceCount).
    LONG AddOpen();
    void RemoveOpen();

private:
    friend NTSTATUS CreateDevice(PDRIVER_OBJECT, ULONG, const UNICODE_STRING*, DEVICE_TYPE, ULONG, BOOLEAN,
                                 const UNICODE_STRING*, PDEVICE_OBJECT*);
    friend void DeleteDevice(PDEVICE_OBJECT);

    DeviceHost();
    ~DeviceHost() override;

    ob::EmbeddedBody<DEVICE_OBJECT> embedded_;
    std::unique_ptr<std::byte[]> extension_;
    std::unique_ptr<VPB> vpb_;
    security::SecurityDescriptorPtr descriptor_;
    ob::Ref<ob::Object> driver_;  // the driver object lives as long as its devices
    std::atomic<bool> deleted_{false};
};

// IoCreateDevice / IoCreateDeviceSecure without the fault plan. `sddl` NULL:
// SYSTEM and administrators all, everyone read, write and execute.
NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const UNICODE_STRING* name, DEVICE_TYPE type,
                      ULONG characteristics, BOOLEAN exclusive, const UNICODE_STRING* sddl, PDEVICE_OBJECT* device);
// IoDeleteDevice without the fault plan.
void DeleteDevice(PDEVICE_OBJECT device);

// The highest device attached over `device`.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
// The device requests for the file object go to: the volume's device when the
// file object was opened on a volume mounted on its device (even after that
// volume's dismount), else its own device, then the top of that device's stack.
PDEVICE_OBJECT RelatedDevice(PFILE_OBJECT file);

}  // namespace host::io
