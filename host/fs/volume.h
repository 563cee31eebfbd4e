// Volume devices of the host file system: what the device extension holds,
// and finding the host folder behind a device.
#pragma once

#include <cstdint>
#include <string>

#include "io.h"

namespace host::fs {

// The extension of a volume device: plain data naming its mapping, so that
// a request reaching a device whose drive was unmapped meanwhile finds
// nothing rather than a freed folder.
struct VolumeExtension {
    char16_t letter;
    std::uint64_t generation;
};

// The host folder of a volume device that is still mapped; false otherwise.
bool FolderOfVolume(PDEVICE_OBJECT device, std::string* folder);

// The host file system's driver entry (sets the dispatch table and tells the
// drive map which driver object it made), and its unload routine (deletes the
// volumes that are left).
DRIVER_INITIALIZE HostFsDriverEntry;
DRIVER_UNLOAD HostFsUnload;
void RecordHostFsDriver(PDRIVER_OBJECT driver);
// The host file system's driver object once it is loaded, else nullptr.
PDRIVER_OBJECT HostFsDriver();

}  // namespace host::fs
