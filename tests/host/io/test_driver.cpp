// The I/O manager tests' WDM driver.
#include "test_driver.h"

#include <gtest/gtest.h>

#include <iterator>

#include "host/io/driver_objects.h"

namespace host::test {
namespace {

// Carries the object under construction to Initialize, because the routine IoCreateDriver calls
// has no context parameter. It is set only around that call and has no lock, so two drivers must
// not be constructed at once.
TestDriver* initializing = nullptr;

}  // namespace

// Both lengths are in bytes and only MaximumLength counts the terminator: "abc" gives 6 and 8.
// They are USHORTs, so the text may have at most 32766 characters.
UNICODE_STRING Unicode(const std::u16string& text)
{
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(text.c_str());
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    return string;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the argument and not the IRP's field, since the IRP may already be freed once it is
    // completed.
    return status;
}

TestDriver::TestDriver(const std::u16string& name, bool fileSystem)
{
    std::u16string path = (fileSystem ? u"\\FileSystem\\" : u"\\Driver\\") + name;
    UNICODE_STRING driverName = Unicode(path);
    initializing = this;
    NTSTATUS status = IoCreateDriver(&driverName, &TestDriver::Initialize);
    initializing = nullptr;
    EXPECT_EQ(status, STATUS_SUCCESS);
}

TestDriver::~TestDriver()
{
    if (driver_ != nullptr) {
        Unload();
    }
}

void TestDriver::Unload()
{
    host::io::DeleteDriver(driver_);
    // Keeps the destructor from unloading a second time.
    driver_ = nullptr;
}

NTSTATUS NTAPI TestDriver::Initialize(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    UNREFERENCED_PARAMETER(registryPath);
    initializing->driver_ = driver;
    // The test driver keeps itself where the I/O manager's driver extension
    // would be; no code of the host reads that member.
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(initializing);
    driver->DriverUnload = &TestDriver::DriverUnload;
    // Copied before the loop below overwrites the table.
    initializing->initialTable_.assign(std::begin(driver->MajorFunction), std::end(driver->MajorFunction));
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        driver->MajorFunction[major] = &TestDevice::Dispatch;
    }
    return STATUS_SUCCESS;
}

VOID NTAPI TestDriver::DriverUnload(PDRIVER_OBJECT driver)
{
    reinterpret_cast<TestDriver*>(driver->DriverExtension)->unloaded_ = true;
}

TestDevice::TestDevice(TestDriver& driver, const std::u16string& name, ULONG flags, DEVICE_TYPE type,
                       const std::u16string& sddl, bool finishInitializing)
{
    UNICODE_STRING deviceName = Unicode(name);
    UNICODE_STRING sddlString = Unicode(sddl);
    // A null pointer, not an empty string, is what asks for an unnamed device.
    PUNICODE_STRING named = name.empty() ? nullptr : &deviceName;
    NTSTATUS status = sddl.empty()
                          ? IoCreateDevice(driver.object(), sizeof(TestDevice*), named, type, 0, FALSE, &device_)
                          : IoCreateDeviceSecure(driver.object(), sizeof(TestDevice*), named, type, 0, FALSE,
                                                 &sddlString, nullptr, &device_);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // With device_ null, Delete and the destructor have nothing to do.
    if (!NT_SUCCESS(status)) {
        device_ = nullptr;
        return;
    }
    *static_cast<TestDevice**>(device_->DeviceExtension) = this;
    device_->Flags |= flags;
    if (finishInitializing) {
        // The device is made after the driver's initialization has ended, so the flag is cleared
        // here, once the extension and flags are in place.
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
    }
}

TestDevice::~TestDevice()
{
    Delete();
}

// device_ keeps its value after deletion, so deleted_ is what stops a second IoDeleteDevice when
// the destructor follows an explicit call.
void TestDevice::Delete()
{
    if (device_ != nullptr && !deleted_) {
        deleted_ = true;
        IoDeleteDevice(device_);
    }
}

NTSTATUS NTAPI TestDevice::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* self = *static_cast<TestDevice**>(device->DeviceExtension);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Counted before the handler runs, and atomically, as requests may arrive on several threads.
    self->calls_[major].fetch_add(1);
    if (self->handlers_[major]) {
        return self->handlers_[major](device, irp);
    }
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace host::test
