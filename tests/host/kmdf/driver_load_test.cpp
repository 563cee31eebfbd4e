// Conformance of loading and unloading a framework driver: the entry stub
// binds and unbinds, DriverEntry's failure (or an injected one) leaves
// nothing behind, and device creation keeps the init the caller's when it
// fails.
#include <gtest/gtest.h>

#include <vector>

#include "test_kmdf_driver.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using DriverLoad = KmdfDriverTest;

// Checks the state on both sides of the unload: one binding, the names and one live device while
// loaded, then one unload callback, one unbind and nothing left.
TEST_F(DriverLoad, LoadingBindsTheDriverAndUnloadingRunsItsUnloadAndUnbinds)
{
    ASSERT_NT_SUCCESS(Load());
    EXPECT_EQ(1u, kmdf::BoundDriverCount());
    EXPECT_EQ(1u, fault::CallCount("WdfVersionBind"));
    EXPECT_TRUE(ob::Exists(u"\\Driver\\KmdfTest"));
    EXPECT_TRUE(ob::Exists(kTestDeviceName));
    EXPECT_TRUE(ob::Exists(kTestLinkName));
    EXPECT_EQ(1u, kmdf::Live().devices);
    EXPECT_EQ(0, TestDriver().unloads.load());
    // The three handles must lead back to one another: device to driver, device to default queue,
    // and queue to device.
    EXPECT_EQ(TestDriver().driver, WdfDeviceGetDriver(TestDriver().device));
    EXPECT_EQ(TestDriver().queue, WdfDeviceGetDefaultQueue(TestDriver().device));
    EXPECT_EQ(TestDriver().device, WdfIoQueueGetDevice(TestDriver().queue));

    kmdf::UnloadDriver();
    // The test unloads the driver directly, past the fixture, so the fixture's own flag has to be
    // brought in line by hand.
    loaded_ = false;
    EXPECT_EQ(1, TestDriver().unloads.load());
    EXPECT_EQ(1u, fault::CallCount("WdfVersionUnbind"));
    EXPECT_FALSE(ob::Exists(u"\\Driver\\KmdfTest"));
    ExpectNothingLeft();
}

// Here DriverEntry itself fails after it has built everything, so the framework has to take down a
// full set of objects without the driver's unload callback.
TEST_F(DriverLoad, AFailingDriverEntryUnbindsAndLeavesNothing)
{
    DriverPlan plan;
    plan.entryStatus = STATUS_DEVICE_NOT_READY;  // after the device, queue, work item, lock and link
    EXPECT_NT_STATUS(STATUS_DEVICE_NOT_READY, Load(plan));
    EXPECT_EQ(1u, fault::CallCount("WdfVersionBind"));
    // One bind and one unbind: the stub undoes its binding although the load failed.
    EXPECT_EQ(1u, fault::CallCount("WdfVersionUnbind"));
    EXPECT_EQ(0, TestDriver().unloads.load()) << "a driver that never loaded is not unloaded";
    EXPECT_FALSE(ob::Exists(u"\\Driver\\KmdfTest"));
    ExpectNothingLeft();
}

// One row of the table below: the routine to fail, the status it is made to fail with, and the
// status the load must then report.
struct InjectedFault {
    const char* routine;
    NTSTATUS injected;
    NTSTATUS loadStatus;  // what DriverEntry (or the stub) returns
};

TEST_F(DriverLoad, AFrameworkFailureReachesDriverEntryUnchangedAndLeavesNothing)
{
    // The two statuses agree except for WdfControlDeviceInitAllocate. It returns a pointer, so
    // DriverEntry sees only null, not the injected STATUS_NO_MEMORY, and reports
    // STATUS_INSUFFICIENT_RESOURCES of its own. The rows follow the load from the stub through
    // binding to the driver's own objects, so each later row leaves more to undo.
    const std::vector<InjectedFault> cases = {
        {"FxDriverEntry", STATUS_NO_MEMORY, STATUS_NO_MEMORY},
        {"WdfVersionBind", STATUS_NOT_FOUND, STATUS_NOT_FOUND},
        {"WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {"WdfControlDeviceInitAllocate", STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES},
        {"WdfDeviceInitAssignName", STATUS_NAME_TOO_LONG, STATUS_NAME_TOO_LONG},
        {"WdfDeviceCreate", STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION},
        {"WdfWorkItemCreate", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
        {"WdfWaitLockCreate", STATUS_NO_MEMORY, STATUS_NO_MEMORY},
        {"WdfIoQueueCreate", STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE},
        {"WdfDeviceCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION},
    };
    for (const InjectedFault& c : cases) {
        SCOPED_TRACE(c.routine);
        // The previous row's plan is cleared first, so that each load meets exactly one planned
        // failure.
        fault::Reset();
        fault::FailOnCall(c.routine, 1, c.injected);
        EXPECT_NT_STATUS(c.loadStatus, Load());
        // A failed bind is counted as a call but has bound nothing, so the comparison adds 1 to
        // the subtraction for that row: 1 - 1 = 0 unbinds. For WdfDriverCreate the bind succeeded,
        // and 1 - 0 = 1 unbind is expected.
        EXPECT_EQ(fault::CallCount("WdfVersionBind") - (std::string(c.routine) == "WdfVersionBind"),
                  fault::CallCount("WdfVersionUnbind"))
            << "every binding is undone";
        // Checked inside the loop, because anything left by one row would disturb the next load,
        // which uses the same names.
        ExpectNothingLeft();
        EXPECT_FALSE(ob::Exists(u"\\Driver\\KmdfTest"));
    }
}

// Follows one init through a failed creation, a second try under another name and its end,
// counting live inits at each step.
TEST_F(DriverLoad, ANameInUseFailsDeviceCreationAndTheInitStaysTheCallers)
{
    ASSERT_NT_SUCCESS(Load());
    // The descriptor is a protected access list with a single entry, which grants the system
    // account full access.
    UNICODE_STRING sddl = Counted(u"D:P(A;;GA;;;SY)");
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(TestDriver().driver, &sddl);
    ASSERT_NE(nullptr, init);
    EXPECT_EQ(1u, kmdf::Live().inits);

    // The loaded test driver's device already holds this name, and assigning it still succeeds:
    // the collision shows only when the device is created.
    UNICODE_STRING taken = Counted(kTestDeviceName);
    ASSERT_NT_SUCCESS(WdfDeviceInitAssignName(init, &taken));
    WDFDEVICE device = nullptr;
    // The init is passed by address so that a successful creation can set the caller's pointer to
    // null; after this failure it must be unchanged.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device));
    ASSERT_NE(nullptr, init) << "a failed creation leaves the init with its caller";
    EXPECT_EQ(1u, kmdf::Live().inits);
    // The one device is the test driver's own; the failed creation added none.
    EXPECT_EQ(1u, kmdf::Live().devices);

    UNICODE_STRING fresh = Counted(u"\\Device\\KmdfTestSecond");
    // The same init takes a new name in place of the old one, so a caller can recover from a
    // collision without allocating again.
    ASSERT_NT_SUCCESS(WdfDeviceInitAssignName(init, &fresh));
    ASSERT_NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device));
    EXPECT_EQ(nullptr, init) << "a created device consumes its init";
    EXPECT_EQ(0u, kmdf::Live().inits);
    EXPECT_TRUE(ob::Exists(u"\\Device\\KmdfTestSecond"));

    // Its link may not take a name in use either; the device keeps no link then.
    UNICODE_STRING link = Counted(u"\\DosDevices\\KmdfTest");
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_COLLISION, WdfDeviceCreateSymbolicLink(device, &link));
    // Deleting this device must remove its own name only. The link it failed to get belongs to the
    // first device, and a delete by name would take that one away if the failed attempt had been
    // remembered.
    WdfObjectDelete(device);
    EXPECT_FALSE(ob::Exists(u"\\Device\\KmdfTestSecond"));
    EXPECT_TRUE(ob::Exists(kTestLinkName)) << "the other device's link is untouched";
}

// The framework deletes a device's link by the name it was given, from the
// system's context: a link made while the thread acted as a user went into
// that user's DOS devices and stays, and a global name of the same spelling
// is the one deleted, whoever's thread deletes the device.
TEST_F(DriverLoad, TheFrameworkDeletesADevicesLinkByItsNameInTheSystemsContext)
{
    ASSERT_NT_SUCCESS(Load());
    UNICODE_STRING sddl = Counted(u"D:P(A;;GA;;;SY)");
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(TestDriver().driver, &sddl);
    ASSERT_NE(nullptr, init);
    UNICODE_STRING name = Counted(u"\\Device\\KmdfTestLinked");
    ASSERT_NT_SUCCESS(WdfDeviceInitAssignName(init, &name));
    WDFDEVICE device = nullptr;
    ASSERT_NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device));

    // The number given here is also the one that selects the user's DOS devices directory on the
    // next line, so the two must agree.
    const security::IdentityPtr user = security::User(4701, 4701);
    const std::u16string userLink = ob::UserDosDevicesPath(4701) + u"\\KmdfLinked:";
    UNICODE_STRING link = Counted(u"\\DosDevices\\KmdfLinked:");
    {
        security::ActAs asUser(user);
        ASSERT_NT_SUCCESS(WdfDeviceCreateSymbolicLink(device, &link));
    }
    ASSERT_TRUE(ob::Exists(userLink));
    UNICODE_STRING global = Counted(u"\\GLOBAL??\\KmdfLinked:");
    UNICODE_STRING elsewhere = Counted(u"\\Device\\Elsewhere");
    // A global link of the same spelling that the framework did not make and that points to
    // another target. It goes all the same, which shows that the deletion goes by name and not by
    // who created the link.
    ASSERT_NT_SUCCESS(IoCreateSymbolicLink(&global, &elsewhere));
    {
        // The user's identity is taken on again for the delete. If the name were resolved in the
        // calling thread's context, the user's link would go and the global one would stay.
        security::ActAs asUser(user);
        WdfObjectDelete(device);
    }
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\KmdfLinked:"));
    EXPECT_TRUE(ob::Exists(userLink));
    UNICODE_STRING userLinkName = Counted(userLink.c_str());
    // The user's link outlives its device, so the test removes it by its full path; otherwise it
    // would stay in the namespace.
    EXPECT_NT_SUCCESS(IoDeleteSymbolicLink(&userLinkName));
}

TEST_F(DriverLoad, AnUnnamedDeviceCannotHaveALink)
{
    ASSERT_NT_SUCCESS(Load());
    UNICODE_STRING sddl = Counted(u"D:P(A;;GA;;;SY)");
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(TestDriver().driver, &sddl);
    ASSERT_NE(nullptr, init);
    WDFDEVICE device = nullptr;
    // No name was assigned to the init, and the creation still succeeds; only the link below needs
    // a name to point to.
    ASSERT_NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device));
    UNICODE_STRING link = Counted(u"\\DosDevices\\KmdfTestUnnamed");
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST, WdfDeviceCreateSymbolicLink(device, &link));
    EXPECT_FALSE(ob::Exists(u"\\GLOBAL??\\KmdfTestUnnamed"));
    WdfObjectDelete(device);
}

using DriverLoadDeathTest = KmdfDriverTest;

// With the flags at 0 the driver does not declare itself a non-PnP driver, so WdfDriverCreate
// stops. The load runs inside the death statement, so this process never has a driver loaded.
TEST_F(DriverLoadDeathTest, APlugAndPlayDriverIsOutsideTheSubset)
{
    DriverPlan plan;
    plan.driverInitFlags = 0;
    EXPECT_DEATH(Load(plan), "STOP 0x484F5354 .*WdfDriverCreate: a Plug and Play driver");
}

TEST_F(DriverLoadDeathTest, AnInitUsedAfterItWasConsumedStops)
{
    ASSERT_NT_SUCCESS(Load());
    UNICODE_STRING sddl = Counted(u"D:P(A;;GA;;;SY)");
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(TestDriver().driver, &sddl);
    // A successful creation sets init to null, so a copy of the pointer is kept to have the
    // consumed init at hand.
    PWDFDEVICE_INIT kept = init;
    WDFDEVICE device = nullptr;
    ASSERT_NT_SUCCESS(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device));
    EXPECT_DEATH(WdfDeviceInitFree(kept), "STOP 0x0000010D .*WdfDeviceInitFree: device init 0x[0-9a-f]+ used after");
    // The device was created in this process, not in the child that stopped, so it still has to be
    // deleted here.
    WdfObjectDelete(device);
}

}  // namespace
}  // namespace host::test
