// Loading the driver: the control device, its name, link and security, and
// the factory's unwinding when a step of it fails.
#include <gtest/gtest.h>

#include "driver/driver_routines.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/test_control.h"
#include "tests/driver/driver_fixture.h"
#include "tests/support/pool_leak_check.h"

namespace marovel::test {
namespace {

using ControlDevice = DriverTest;

TEST_F(ControlDevice, IsNamedAndLinkedAfterLoad)
{
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\Marovel"));
    std::u16string target;
    ASSERT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\Marovel", &target));
    EXPECT_EQ(target, u"\\Device\\Marovel");
}

// Asks row by row for one access as one identity. Read, write and even execute together stay below
// full access; GENERIC_ALL also takes in rights such as DELETE, which the user is refused on its
// own as well, so it fails for everyone here but the system.
TEST_F(ControlDevice, OpensForReadAndWriteByEveryoneButAllAccessOnlyBySystem)
{
    struct Case {
        const char* who;
        host::security::IdentityPtr identity;
        ACCESS_MASK access;
        NTSTATUS expected;
    } cases[] = {
        {"user", OrdinaryUser(), GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        {"user", OrdinaryUser(), GENERIC_READ, STATUS_SUCCESS},
        {"user", OrdinaryUser(), GENERIC_ALL, STATUS_ACCESS_DENIED},
        {"user", OrdinaryUser(), DELETE, STATUS_ACCESS_DENIED},
        {"admin", Admin(), GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE, STATUS_SUCCESS},
        {"admin", Admin(), GENERIC_ALL, STATUS_ACCESS_DENIED},
        {"system", host::security::System(), GENERIC_ALL, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        Process client(c.identity);
        Handle handle = 0;
        EXPECT_NT_STATUS(c.expected, client.Open(u"\\\\.\\Marovel", c.access, &handle))
            << c.who << " asking for 0x" << std::hex << c.access;
    }
}

// The access a control code needs is part of its number, so the I/O layer can check it against the
// handle by itself. No disk need be on E:, as the request is expected to be refused before the
// letter is looked at.
TEST_F(ControlDevice, RefusesACodeWhoseAccessTheHandleLacksBeforeTheDriverSeesIt)
{
    Process reader(OrdinaryUser());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(reader.Open(u"\\\\.\\Marovel", GENERIC_READ, &handle));

    // Counted after the open, so only the control request could change it.
    unsigned before = host::fault::CallCount("WdfIoQueueGetDevice");
    MAROVEL_DRIVE_UNMOUNT_REQUEST request = DriveUnmountRequest(u'E');
    Reply reply = Control(reader, handle, IOCTL_MAROVEL_UNMOUNT_DRIVE, &request, sizeof(request));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, reply.status);
    EXPECT_EQ(host::fault::CallCount("WdfIoQueueGetDevice"), before) << "the driver saw the request";

    // The version query needs read access only, which the handle has.
    USHORT version = 0;
    reply = Control(reader, handle, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version, sizeof(version));
    EXPECT_NT_SUCCESS(reply.status);
    EXPECT_EQ(version, MAROVEL_INTERFACE_VERSION);
}

// Loading with one platform call of the factory failing: DriverEntry fails
// with that call's status and leaves nothing of the driver behind.
struct LoadFault {
    // WdfControlDeviceInitAllocate returns a pointer, not a status: its injected
    // STATUS_UNSUCCESSFUL is lost and DriverEntry has to report STATUS_INSUFFICIENT_RESOURCES
    // itself. That is why injected and expected are separate.
    const char* routine;
    NTSTATUS injected;
    NTSTATUS expected;
};

// Not built on DriverTest, whose tests start with a driver already loaded; here the failure has to
// be in place before the load.
class DriverLoadFault : public ::testing::TestWithParam<LoadFault> {};

TEST_P(DriverLoadFault, FailsWithTheStepsStatusAndLeavesNothing)
{
    const LoadFault& fault = GetParam();
    host::fault::Reset();
    host::fault::FailOnCall(fault.routine, 1, fault.injected);
    {
        // The load happens as the machine is built, so the failure is armed first. The checks run
        // while the machine still exists: what they find gone was not removed by the machine's
        // destructor.
        host::system::Machine machine(DriverEntry);
        EXPECT_NT_STATUS(fault.expected, machine.LoadStatus());
        EXPECT_FALSE(host::ob::Exists(u"\\Device\\Marovel"));
        EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\Marovel"));
        EXPECT_EQ(host::kmdf::Live().objects, 0u) << "framework objects left";
        EXPECT_EQ(host::kmdf::Live().inits, 0u) << "device init left";
        EXPECT_EQ(host::kmdf::BoundDriverCount(), 0u) << "the framework stayed bound";
        host::test::ExpectNoPoolOutstanding();
    }
    host::fault::Reset();
}

const LoadFault kLoadFaults[] = {
    {"WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {"WdfControlDeviceInitAllocate", STATUS_UNSUCCESSFUL, STATUS_INSUFFICIENT_RESOURCES},
    {"WdfDeviceInitAssignName", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
    {"WdfDeviceCreate", STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION},
    {"WdfWorkItemCreate", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {"WdfIoQueueCreate", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
    {"WdfDeviceCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION},
};

INSTANTIATE_TEST_SUITE_P(EachFactoryStep, DriverLoadFault, ::testing::ValuesIn(kLoadFaults),
                         [](const ::testing::TestParamInfo<LoadFault>& info) {
                             // Names each run after the failing routine, so a routine may stand in
                             // the table only once: gtest refuses duplicate test names.
                             return std::string(info.param.routine);
                         });

TEST(DriverLoad, LoadsAgainAfterAFailedLoad)
{
    host::fault::Reset();
    host::fault::FailOnCall("WdfIoQueueCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    {
        // This machine must be gone before the next one is built, and the failure cleared, or the
        // second load would not start afresh. A device name left by the failed load would make the
        // second one collide.
        host::system::Machine failed(DriverEntry);
    }
    host::fault::Reset();
    host::system::Machine machine(DriverEntry);
    EXPECT_NT_SUCCESS(machine.LoadStatus());
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\Marovel"));
}

}  // namespace
}  // namespace marovel::test
