// The driver's control device, \\.\Marovel, as the commands use it: the
// wire records filled from what the user asked for, and the key material in
// them wiped once the request is sent.
#pragma once

#include <cstdint>
#include <string>

#include "cli/backend/backend.h"
#include "cli/image/key_wrap.h"

namespace marovel::commands {

struct MountSettings {
    std::u16string imagePath;  // object path, \??\C:\...
    bool readOnly = false;
    uint64_t dataOffset = 0;
    uint64_t length = 0;                   // 0: to the end of the file
    const image::ImageKey* key = nullptr;  // encrypted when given
    bool named = false;
    std::u16string name;
    protocol::CacheMode cacheMode = protocol::CacheMode::Default;  // the host's default
    // How the key was given, for the listing; Unknown: the host looks at the image.
    protocol::KeySource keySource = protocol::KeySource::Unknown;
};

// The drive-unmount request on a control-device handle the caller opened
// and keeps (one it reopens after a lost connection, say);
// ControlChannel::UnmountDrive sends it on its own handle.
NTSTATUS SendUnmountDrive(backend::Backend& client, backend::Handle control, char16_t letter);

class ControlChannel {
public:
    // Opens the control device; a failure throws the CommandFailure that
    // explains it.
    explicit ControlChannel(backend::Backend& client, bool forChanges = true);
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    NTSTATUS QueryVersion(uint16_t* version);
    NTSTATUS MountDrive(const MountSettings& settings, char16_t letter);
    // *mountPoint receives the name the driver gives the volume.
    NTSTATUS MountVolume(const MountSettings& settings, std::u16string* mountPoint);
    NTSTATUS UnmountDrive(char16_t letter);
    NTSTATUS UnmountVolume(std::u16string_view mountPoint);

private:
    backend::Backend& client_;
    backend::Handle handle_ = 0;
};

}  // namespace marovel::commands
