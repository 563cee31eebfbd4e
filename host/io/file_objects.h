// File objects: one per successful open, holding the device it was opened on,
// the volume mounted on it that the open went to (if any), the name below the
// device, the access and sharing it was opened with and, for synchronous
// opens, the current byte offset. The last handle's close sends
// IRP_MJ_CLEANUP; the last reference's release sends IRP_MJ_CLOSE.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "io.h"
#include "host/io/device_objects.h"
#include "host/ob/object.h"

namespace host::io {

class FileHost final : public ob::Object {
public:
    static ob::Ref<FileHost> Create(ob::Ref<DeviceHost> device, std::u16string_view fileName);
    // The file object an object is, or nullptr.
    static FileHost* Cast(ob::Object* object);

    FILE_OBJECT* file() { return &embedded_.body; }
    void* Body() override { return file(); }
    DeviceHost* device() const { return device_.get(); }
    // The volume the file object was opened on, or nullptr. It stays the
    // file object's after the volume is dismounted.
    DeviceHost* volume() const { return volume_.get(); }
    // Set once, before the create is sent.
    void SetVolume(ob::Ref<DeviceHost> volume) { volume_ = std::move(volume); }

    // Serialises requests on a synchronous file object, as the platform does,
    // so its current byte offset moves in request order.
    std::mutex& synchronousLock() { return synchronousLock_; }

    // The create succeeded: the device counts the open and a close is due.
    void MarkOpened();

private:
    FileHost(ob::Ref<DeviceHost> device, std::u16string_view fileName);
    ~FileHost() override;

    void LastHandleClosed() override;
    void LastReferenceGone() override;
    void CloseAndDelete();

    ob::EmbeddedBody<FILE_OBJECT> embedded_;
    std::u16string fileName_;
    ob::Ref<DeviceHost> device_;
    ob::Ref<DeviceHost> volume_;
    std::mutex synchronousLock_;
    bool opened_ = false;
};

}  // namespace host::io
