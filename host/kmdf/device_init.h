// Device inits: what a driver fills in before it creates a device. An init
// belongs to the driver from WdfControlDeviceInitAllocate until
// WdfDeviceCreate consumes it or WdfDeviceInitFree releases it; the live
// ones are counted so that a test sees none leaked.
#pragma once

#include <cstddef>
#include <memory>

#include "kmdf.h"
#include "host/kmdf/device_settings.h"
#include "host/kmdf/driver.h"

// Completes the platform's opaque declaration.
struct WDFDEVICE_INIT {
    std::shared_ptr<host::kmdf::Driver> driver;
    host::kmdf::DeviceSettings settings;
};

namespace host::kmdf {

PWDFDEVICE_INIT AllocateDeviceInit(std::shared_ptr<Driver> driver, std::u16string sddl);
void FreeDeviceInit(PWDFDEVICE_INIT init);
// A violation naming `routine` unless `init` is live.
WDFDEVICE_INIT& CheckDeviceInit(PWDFDEVICE_INIT init, const char* routine);
std::size_t LiveDeviceInitCount();

}  // namespace host::kmdf
