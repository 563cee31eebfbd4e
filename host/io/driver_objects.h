// Driver objects: the DRIVER_OBJECT named in \Driver or \FileSystem, its
// dispatch table (every entry completing with STATUS_INVALID_DEVICE_REQUEST
// until the driver sets its own) and the list of its devices.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "io.h"
#include "host/ob/object.h"

namespace host::io {

class DriverHost final : public ob::Object {
public:
    DRIVER_OBJECT* driver() { return &embedded_.body; }
    void* Body() override { return driver(); }

    // The driver behind a DRIVER_OBJECT pointer; bug-checks for anything else.
    static DriverHost* From(PDRIVER_OBJECT driver, const char* routine);

    // DRIVER_OBJECT.DeviceObject, newest first through NextDevice.
    void LinkDevice(PDEVICE_OBJECT device);
    void UnlinkDevice(PDEVICE_OBJECT device);

private:
    friend NTSTATUS CreateDriver(std::u16string_view, PDRIVER_INITIALIZE);
    friend void DeleteDriver(PDRIVER_OBJECT);

    explicit DriverHost(std::u16string_view name);
    ~DriverHost() override = default;

    ob::EmbeddedBody<DRIVER_OBJECT> embedded_;
    std::u16string name_;
    std::u16string registryPath_;
    UNICODE_STRING registryPathString_{};
    std::mutex devicesLock_;
};

// IoCreateDriver without the fault plan: creates the driver object named
// `name`, calls `initialize` at PASSIVE_LEVEL in the calling thread and
// deletes the driver object again when it fails.
NTSTATUS CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE initialize);

// Unloads a driver: calls its DriverUnload, if set, then takes away its name;
// the driver object goes once its devices are gone.
void DeleteDriver(PDRIVER_OBJECT driver);

}  // namespace host::io
