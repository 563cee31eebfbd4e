/*
 * Ties a framework file object to one open of a device: Create inserts it under the device, then
 * registers it there by its WDM file object, and Dispose withdraws that registration.
 */
#include "host/kmdf/file_object.h"

#include "host/kmdf/device.h"
#include "host/kmdf/object_table.h"

namespace host::kmdf {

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
    // The reference is weak, so the device may already be gone, leaving nothing to withdraw.
    if (std::shared_ptr<Device> device = device_.lock()) {
        device->ForgetFileObject(wdm_);
    }
}

}  // namespace host::kmdf
