// The framework device (WDFDEVICE), the device init it is created from
// (WDFDEVICE_INIT) and the framework file objects (WDFFILEOBJECT) of the
// opens of a device.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmdf.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/object.h"
#include "host/security/identity.h"

namespace host::kmdf {

class FileObject;
class IoQueue;
class Request;

// What a device init collects and the device created from it keeps.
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

// Device inits: what a driver fills in before it creates a device. An init
// belongs to the driver from WdfControlDeviceInitAllocate until
// WdfDeviceCreate consumes it or WdfDeviceInitFree releases it; the live
// ones are counted so that a test sees none leaked. The record completes the
// platform's opaque declaration.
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

// The framework device (WDFDEVICE): a WDM device object the framework
// created and dispatches for, its symbolic link, its default queue and the
// file objects open on it.
//
// The WDM device object's extension holds only the framework handle, so a
// request that arrives for a device whose framework object is gone (a
// handle still open after the device was deleted) finds nothing and is
// turned away, never touches freed memory.
class Device : public Object {
public:
    Device(std::shared_ptr<Driver> driver, DeviceSettings settings);

    // Creates the WDM device for `settings` under `driver` and the framework
    // device over it, with `context`. The platform's status on failure
    // (STATUS_OBJECT_NAME_COLLISION for a name in use).
    static NTSTATUS Create(const std::shared_ptr<Driver>& driver, const DeviceSettings& settings,
                           const ContextLayout& context, std::shared_ptr<Device>* device);
    // The live framework device of a WDM device object, NULL when it is
    // gone or being deleted.
    static std::shared_ptr<Device> FromWdm(PDEVICE_OBJECT wdm);

    PDEVICE_OBJECT wdm() const { return wdm_; }
    const DeviceSettings& settings() const { return settings_; }
    Driver& driver() const { return *driver_; }

    void FinishInitializing();
    // STATUS_INVALID_DEVICE_REQUEST for an unnamed device; the platform's
    // status (STATUS_OBJECT_NAME_COLLISION) when the link cannot be made.
    NTSTATUS CreateSymbolicLink(std::u16string_view linkName);

    std::shared_ptr<IoQueue> defaultQueue() const;
    // False when the device already has a default queue.
    bool SetDefaultQueue(std::shared_ptr<IoQueue> queue);
    void ClearDefaultQueue(const IoQueue* queue);
    // Hands a request to the default queue; STATUS_INVALID_DEVICE_STATE
    // when there is none (the caller completes the request).
    NTSTATUS Enqueue(const std::shared_ptr<Request>& request);

    void AddFileObject(PFILE_OBJECT wdm, std::shared_ptr<FileObject> file);
    std::shared_ptr<FileObject> FindFileObject(PFILE_OBJECT wdm) const;
    void ForgetFileObject(PFILE_OBJECT wdm);

protected:
    void Dispose() override;

private:
    std::shared_ptr<Driver> const driver_;
    DeviceSettings const settings_;
    PDEVICE_OBJECT wdm_ = nullptr;

    mutable std::mutex mutex_;
    std::optional<std::u16string> link_;  // the name the driver gave its link
    std::shared_ptr<IoQueue> defaultQueue_;
    std::map<PFILE_OBJECT, std::shared_ptr<FileObject>> files_;
};

// The framework file object (WDFFILEOBJECT) of one open of a device whose
// init has a file-object configuration: created with the create request,
// deleted with the close (or with the device, or when the create fails).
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
