// The framework file object (WDFFILEOBJECT) of one open of a device whose
// init has a file-object configuration: created with the create request,
// deleted with the close (or with the device, or when the create fails).
#pragma once

#include <memory>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Device;

class FileObject : public Object {
public:
    FileObject(const std::shared_ptr<Device>& device, PFILE_OBJECT wdm);

    // A file object for `wdm` on the device, with the device's file-object
    // context; NULL when the device is being deleted.
    static std::shared_ptr<FileObject> Create(const std::shared_ptr<Device>& device, PFILE_OBJECT wdm);

    PFILE_OBJECT wdm() const { return wdm_; }

protected:
    void Dispose() override;

private:
    std::weak_ptr<Device> device_;
    PFILE_OBJECT const wdm_;
};

}  // namespace host::kmdf
