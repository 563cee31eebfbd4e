// What a device init collects and the device created from it keeps.
#pragma once

#include <optional>
#include <string>

#include "kmdf.h"
#include "host/kmdf/object_contexts.h"

namespace host::kmdf {

struct FileObjectSettings {
    PFN_WDF_DEVICE_FILE_CREATE create = nullptr;
    PFN_WDF_FILE_CLOSE close = nullptr;
    PFN_WDF_FILE_CLEANUP cleanup = nullptr;
    ContextLayout context;  // of each WDFFILEOBJECT
};

struct DeviceSettings {
    std::u16string sddl;
    std::optional<std::u16string> name;
    DEVICE_TYPE type = FILE_DEVICE_UNKNOWN;
    // A control device's requests are buffered unless its init says otherwise.
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    // Set: creates and closes reach the driver (WdfDeviceInitSetFileObjectConfig).
    std::optional<FileObjectSettings> fileObjects;
    ContextLayout requestContext;  // of each WDFREQUEST
    PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = nullptr;
};

}  // namespace host::kmdf
