// Conformance of object and handle lifetimes: cleanup on the last handle,
// close on the last reference, handles closed when a process goes, devices
// that lose their name at deletion but live while referenced, and handles
// that are never reused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zw.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/ke/system_workers.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

// Follows file objects, handles, devices and drivers until they are released, and checks what the
// driver is told on the way. The fixture's device notes create, cleanup and close requests in
// order_ as they arrive. Tests open it through KernelOpen, which yields a kernel handle, or
// through a client Process with handles of its own, and then drop handles and references in a
// chosen order. Two tests also compare ob::ObjectCount() with its earlier value to show that
// nothing is left behind.
class ObjectLifetime : public ::testing::Test {
protected:
    ObjectLifetime()
    {
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
            device_.On(major, [this, major](PDEVICE_OBJECT, PIRP irp) {
                order_.push_back(major);
                return Complete(irp, STATUS_SUCCESS);
            });
        }
    }

    NTSTATUS KernelOpen(const std::u16string& path, HANDLE* handle)
    {
        UNICODE_STRING name = Unicode(path);
        OBJECT_ATTRIBUTES attributes;
        // OBJ_KERNEL_HANDLE puts the handle in the system's table instead of that of the current
        // process.
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        // Synchronous I/O needs SYNCHRONIZE access, which GENERIC_READ brings along when it is
        // mapped to the file rights.
        return ZwCreateFile(handle, GENERIC_READ, &attributes, &ioStatus, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }

    // Declared before device_, which is built from it; members are destroyed in reverse order, so
    // the device goes first.
    TestDriver driver_{u"LifetimeTest"};
    TestDevice device_{driver_, u"\\Device\\LifetimeDevice"};
    std::vector<UCHAR> order_;
};

TEST_F(ObjectLifetime, TheLastHandleSendsCleanupAndTheLastReferenceSendsClose)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(u"\\Device\\LifetimeDevice", &handle));
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION information{};
    // Adds a reference that does not depend on the handle, so closing the only handle below can
    // send cleanup without close.
    ASSERT_NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, &information));
    auto* file = static_cast<PFILE_OBJECT>(object);
    EXPECT_EQ(file->DeviceObject, device_.object());
    // The generic right was mapped at open: the handle carries the specific file rights.
    EXPECT_EQ(information.GrantedAccess, static_cast<ACCESS_MASK>(FILE_GENERIC_READ));
    EXPECT_EQ(IoGetRelatedDeviceObject(file), device_.object());
    // The device counts open file objects: the handle and the extra reference belong to one file,
    // so the count is 1.
    EXPECT_EQ(device_.object()->ReferenceCount, 1);

    EXPECT_NT_SUCCESS(ZwClose(handle));
    EXPECT_EQ(order_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(object);
    EXPECT_EQ(order_, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(device_.object()->ReferenceCount, 0);
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, ZwClose(handle));
}

TEST_F(ObjectLifetime, ALastReferenceDroppedAtDispatchLevelIsClosedByASystemWorker)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(KernelOpen(u"\\Device\\LifetimeDevice", &handle));
    PVOID object = nullptr;
    ASSERT_NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr));
    // With the only handle closed, the pointer reference is all that keeps the file object alive.
    EXPECT_NT_SUCCESS(ZwClose(handle));
    // Starts at a value that differs from PASSIVE_LEVEL, so a close that never ran cannot pass the
    // check below.
    KIRQL closeIrql = 0xFF;
    device_.On(IRP_MJ_CLOSE, [&](PDEVICE_OBJECT, PIRP irp) {
        closeIrql = KeGetCurrentIrql();
        return Complete(irp, STATUS_SUCCESS);
    });
    {
        IrqlScope raised(DISPATCH_LEVEL);
        // Close handlers must run at PASSIVE_LEVEL, so the request cannot be sent from inside this
        // scope and is left to a worker.
        ObDereferenceObject(object);
    }
    // Waits for the worker; without it the checks could run before the close, and closeIrql could
    // be read while it is being written.
    workers::Drain();
    EXPECT_EQ(device_.Calls(IRP_MJ_CLOSE), 1);
    EXPECT_EQ(closeIrql, PASSIVE_LEVEL);
}

TEST_F(ObjectLifetime, AProcessThatGoesAwayClosesItsHandles)
{
    size_t objectsBefore = ob::ObjectCount();
    {
        Process user(security::User(7001, 7001));
        Handle first = 0;
        Handle second = 0;
        ASSERT_NT_SUCCESS(user.Open(u"\\Device\\LifetimeDevice", GENERIC_READ, &first));
        ASSERT_NT_SUCCESS(user.Open(u"\\Device\\LifetimeDevice", GENERIC_READ, &second));
        // Each open makes a file object of its own, even for the same path in the same process.
        EXPECT_EQ(ob::ObjectCount(), objectsBefore + 2);
    }
    // The process ended with the block above without an explicit Close, so its destruction must
    // have sent both cleanups and both closes.
    EXPECT_EQ(device_.Calls(IRP_MJ_CREATE), 2);
    EXPECT_EQ(device_.Calls(IRP_MJ_CLEANUP), 2);
    EXPECT_EQ(device_.Calls(IRP_MJ_CLOSE), 2);
    EXPECT_EQ(ob::ObjectCount(), objectsBefore);
}

TEST_F(ObjectLifetime, HandleValuesAreNeverReused)
{
    Process system(security::System());
    Handle first = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\LifetimeDevice", GENERIC_READ, &first));
    EXPECT_NT_SUCCESS(system.Close(first));
    Handle second = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\LifetimeDevice", GENERIC_READ, &second));
    EXPECT_NE(first, second);
    unsigned char byte = 0;
    ULONG_PTR information = 0;
    // The old value must fail even though the same device is open again: it may not reach the
    // second file.
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, system.Read(first, 0, &byte, 1, &information));
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, system.Close(first));
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, system.Close(0));
    EXPECT_NT_SUCCESS(system.Close(second));
}

TEST_F(ObjectLifetime, ADeletedDeviceLosesItsNameAtOnceButLivesWhileOpen)
{
    // Taken before the device is created, so the final comparison covers the device object as well
    // as the file.
    size_t objectsBefore = ob::ObjectCount();
    TestDevice doomed(driver_, u"\\Device\\LifetimeDoomed");
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\LifetimeDoomed", GENERIC_READ, &handle));

    doomed.Delete();
    EXPECT_FALSE(ob::Exists(u"\\Device\\LifetimeDoomed"));
    Handle another = 0;
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, system.Open(u"\\Device\\LifetimeDoomed", GENERIC_READ, &another));
    // The open handle still reaches the driver.
    unsigned char byte = 0;
    ULONG_PTR information = 0;
    EXPECT_NT_SUCCESS(system.Read(handle, 0, &byte, 1, &information));
    EXPECT_EQ(doomed.Calls(IRP_MJ_READ), 1);
    EXPECT_EQ(ob::ObjectCount(), objectsBefore + 2);  // the device and the file object

    // This handle holds the file, and the file holds the deleted device. Closing it sends the
    // close request and then frees both, which brings the count back to its start.
    EXPECT_NT_SUCCESS(system.Close(handle));
    EXPECT_EQ(doomed.Calls(IRP_MJ_CLOSE), 1);
    EXPECT_EQ(ob::ObjectCount(), objectsBefore);
}

TEST_F(ObjectLifetime, AUserModeReferenceResolvesInTheCallersProcessWithItsAccess)
{
    // A driver given a handle in a control request references it in the
    // requesting process, as user mode.
    std::vector<NTSTATUS> results;
    PVOID referenced = nullptr;
    device_.On(IRP_MJ_DEVICE_CONTROL, [&](PDEVICE_OBJECT, PIRP irp) {
        // With METHOD_BUFFERED the system buffer holds a copy of the client's input, here the
        // handle value itself.
        HANDLE passed = *static_cast<HANDLE*>(irp->AssociatedIrp.SystemBuffer);
        PVOID object = nullptr;
        // UserMode makes the call check the access granted to the handle. It was opened with
        // GENERIC_READ, so asking for write fails and asking for read succeeds.
        results.push_back(ObReferenceObjectByHandle(passed, FILE_WRITE_DATA, nullptr, UserMode, &object, nullptr));
        results.push_back(ObReferenceObjectByHandle(passed, FILE_READ_DATA, nullptr, UserMode, &object, nullptr));
        if (NT_SUCCESS(results.back())) {
            // Kept only to be compared with null later; the reference is given back at once, so
            // the pointer must not be followed.
            referenced = object;
            ObDereferenceObject(object);
        }
        return Complete(irp, STATUS_SUCCESS);
    });
    Process user(security::User(7002, 7002));
    Handle handle = 0;
    ASSERT_NT_SUCCESS(user.Open(u"\\Device\\LifetimeDevice", GENERIC_READ, &handle));
    HANDLE passed = reinterpret_cast<HANDLE>(handle);
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(user.DeviceIoControl(handle,
                                           CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                           &passed, sizeof(passed), nullptr, 0, &information));
    // Stops the test if the handler did not run exactly once, since the next lines index both
    // results.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, results[0]);
    EXPECT_NT_SUCCESS(results[1]);
    EXPECT_NE(referenced, nullptr);
    // The client's handle means nothing in the system's table.
    PVOID object = nullptr;
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE,
                     ObReferenceObjectByHandle(passed, 0, nullptr, KernelMode, &object, nullptr));
}

TEST_F(ObjectLifetime, UnloadingADriverCallsItsUnloadAndTakesItsName)
{
    // A driver of its own, so that unloading it leaves the fixture's driver and device alone.
    TestDriver driver(u"LifetimeUnload");
    {
        // The block ends the device's life before Unload, so the driver's device list is empty by
        // then.
        TestDevice device(driver, u"\\Device\\LifetimeUnloadDevice");
        EXPECT_EQ(driver.object()->DeviceObject, device.object());
    }
    EXPECT_EQ(driver.object()->DeviceObject, nullptr);  // the deleted device left the list
    EXPECT_TRUE(ob::Exists(u"\\Driver\\LifetimeUnload"));
    driver.Unload();
    EXPECT_TRUE(driver.unloaded());
    EXPECT_FALSE(ob::Exists(u"\\Driver\\LifetimeUnload"));
}

TEST_F(ObjectLifetime, ADriversDevicesAreListedNewestFirst)
{
    TestDevice second(driver_, u"");
    TestDevice third(driver_, u"");
    PDEVICE_OBJECT list = driver_.object()->DeviceObject;
    // Each new device goes to the head of the list, giving third, second, device_. The first two
    // steps are asserted because the following lines go through those pointers.
    ASSERT_EQ(list, third.object());
    ASSERT_EQ(list->NextDevice, second.object());
    EXPECT_EQ(list->NextDevice->NextDevice, device_.object());
    second.Delete();
    // Removing the middle device must join its neighbours, so third now leads straight to device_.
    EXPECT_EQ(driver_.object()->DeviceObject->NextDevice, device_.object());
}

}  // namespace
}  // namespace host::test
