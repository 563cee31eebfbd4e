// A small WDM test driver for the I/O manager's tests: a driver object made
// with IoCreateDriver whose dispatch routines count every request per major
// function and hand it to the test's handler, if any; without one the request
// completes with STATUS_SUCCESS and no data.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io.h"

namespace host::test {

using IrpHandler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

class TestDevice;

class TestDriver {
public:
    // Creates \Driver\<name> (or \FileSystem\<name>).
    explicit TestDriver(const std::u16string& name, bool fileSystem = false);
    ~TestDriver();  // unloads: the devices must be gone

    PDRIVER_OBJECT object() const { return driver_; }
    // Unloads the driver now (DriverUnload, then the driver object goes).
    void Unload();
    bool unloaded() const { return unloaded_; }
    // The dispatch table IoCreateDriver gave the driver object.
    const std::vector<PDRIVER_DISPATCH>& initialTable() const { return initialTable_; }

private:
    static NTSTATUS NTAPI Initialize(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);

    PDRIVER_OBJECT driver_ = nullptr;
    bool unloaded_ = false;
    std::vector<PDRIVER_DISPATCH> initialTable_;
};

class TestDevice {
public:
    // `name` empty: unnamed; `flags`: DO_BUFFERED_IO, DO_DIRECT_IO or neither;
    // `sddl` empty: the default descriptor.
    TestDevice(TestDriver& driver, const std::u16string& name, ULONG flags = 0, DEVICE_TYPE type = FILE_DEVICE_UNKNOWN,
               const std::u16string& sddl = {}, bool finishInitializing = true);
    ~TestDevice();  // deletes the device unless the test already did

    PDEVICE_OBJECT object() const { return device_; }
    void Delete();

    // The handler for one major function, called on the requesting thread.
    void On(UCHAR major, IrpHandler handler) { handlers_[major] = std::move(handler); }
    int Calls(UCHAR major) const { return calls_[major].load(); }

    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp);

private:
    PDEVICE_OBJECT device_ = nullptr;
    bool deleted_ = false;
    IrpHandler handlers_[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::atomic<int> calls_[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
};

// Completes the IRP with the status and count and returns the status.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// A counted string over `text`, which must outlive it.
UNICODE_STRING Unicode(const std::u16string& text);
UNICODE_STRING Unicode(std::u16string&& text) = delete;

}  // namespace host::test
