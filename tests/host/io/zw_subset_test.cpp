// Conformance of the Zw routines' subset and of the checks every exported
// routine makes first: calls outside the subset stop the system loudly, a
// routine called above its IRQL stops it, and the fault plan fails a routine
// with the planned status before it does anything.
#include <gtest/gtest.h>

#include <string>

#include "zw.h"
#include "test_driver.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

// Every test gets its own driver and named device, because gtest builds a new fixture for each
// one. The destructor body runs before the members are destroyed, so a planned failure that a test
// left unused is dropped before the device and driver go away and cannot reach the next test.
class ZwSubset : public ::testing::Test {
protected:
    ~ZwSubset() override { fault::Reset(); }

    // Opens the fixture's device and hands the status back unchecked, so a test can expect a
    // failure as well as a success. The options choose the kind of handle:
    // FILE_SYNCHRONOUS_IO_NONALERT gives a synchronous one, 0 an asynchronous one.
    NTSTATUS Open(ULONG options, HANDLE* handle)
    {
        // A UNICODE_STRING only points at its characters, so the path has to be a local that lives
        // until ZwCreateFile returns.
        std::u16string path = u"\\Device\\ZwSubsetDevice";
        UNICODE_STRING name = Unicode(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        return ZwCreateFile(handle, GENERIC_READ, &attributes, &ioStatus, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                            options, nullptr, 0);
    }

    // Declared before the device, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the device goes first.
    TestDriver driver_{u"ZwSubsetTest"};
    TestDevice device_{driver_, u"\\Device\\ZwSubsetDevice"};
};

TEST_F(ZwSubset, APlannedFailureReturnsItsStatusBeforeTheDriverIsAsked)
{
    HANDLE handle = nullptr;
    fault::FailOnCall("ZwCreateFile", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, Open(FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    // No create reached the driver, so the status came from the routine itself and not from the
    // driver's answer.
    EXPECT_EQ(device_.Calls(IRP_MJ_CREATE), 0);
    // The same open succeeds now: a plan for call 1 hits one call and is then used up.
    ASSERT_NT_SUCCESS(Open(FILE_SYNCHRONOUS_IO_NONALERT, &handle));

    fault::FailOnCall("ZwReadFile", 1, STATUS_DEVICE_NOT_READY);
    unsigned char byte = 0;
    IO_STATUS_BLOCK ioStatus{};
    EXPECT_NT_STATUS(STATUS_DEVICE_NOT_READY,
                     ZwReadFile(handle, nullptr, nullptr, nullptr, &ioStatus, &byte, 1, nullptr, nullptr));
    EXPECT_EQ(device_.Calls(IRP_MJ_READ), 0);

    fault::FailOnCall("ZwClose", 1, STATUS_INVALID_HANDLE);
    EXPECT_NT_STATUS(STATUS_INVALID_HANDLE, ZwClose(handle));
    EXPECT_EQ(device_.Calls(IRP_MJ_CLEANUP), 0);  // still open
    // Closing the same handle works, so the failed close did not consume it, and the cleanup count
    // moves from 0 to 1 only here.
    EXPECT_NT_SUCCESS(ZwClose(handle));
    EXPECT_EQ(device_.Calls(IRP_MJ_CLEANUP), 1);
}

TEST_F(ZwSubset, AFailedCallOfTheDriverStillCompletesTheRequest)
{
    // A request built for a lower driver that is failed on its way down: the
    // status block and event tell the builder, and the request is freed.
    KEVENT event;
    // The event starts unsignalled, so a signal state of 1 below can only come from the request's
    // completion.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    unsigned char output[8] = {};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                             device_.object(), nullptr, 0, output, sizeof(output), FALSE, &event,
                                             &ioStatus);
    ASSERT_NE(irp, nullptr);
    // IoCallDriver ends up in IofCallDriver, so the plan has to name that routine.
    fault::FailOnCall("IofCallDriver", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, IoCallDriver(device_.object(), irp));
    // From here on only the status block and the event are looked at; the request is already freed
    // and must not be touched.
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES, ioStatus.Status);
    EXPECT_EQ(event.Header.SignalState, 1);
    EXPECT_EQ(device_.Calls(IRP_MJ_DEVICE_CONTROL), 0);

    // The routine was already called once above, yet call 1 is the next one: the count starts when
    // the failure is planned.
    fault::FailOnCall("IoBuildDeviceIoControlRequest", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                            device_.object(), nullptr, 0, nullptr, 0, FALSE, &event, &ioStatus),
              nullptr);
}

using ZwSubsetDeathTest = ZwSubset;

TEST_F(ZwSubsetDeathTest, CallsOutsideTheSubsetStopTheSystem)
{
    HANDLE synchronous = nullptr;
    HANDLE asynchronous = nullptr;
    // Both kinds of handle are needed, as the read below is refused on the synchronous one and the
    // write on the asynchronous one.
    ASSERT_NT_SUCCESS(Open(FILE_SYNCHRONOUS_IO_NONALERT, &synchronous));
    ASSERT_NT_SUCCESS(Open(0, &asynchronous));
    unsigned char byte = 0;
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER offset{};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // EXPECT_DEATH runs its statement in a child process, so the stop ends only the child and both
    // handles stay open here.
    EXPECT_DEATH(ZwReadFile(synchronous, &event, nullptr, nullptr, &ioStatus, &byte, 1, &offset, nullptr),
                 "STOP 0x484F5354.*ZwReadFile");
    EXPECT_DEATH(ZwWriteFile(asynchronous, nullptr, nullptr, nullptr, &ioStatus, &byte, 1, &offset, nullptr),
                 "STOP 0x484F5354.*ZwWriteFile");
    // The address of an event is passed as the object type, so it matches no real type.
    EXPECT_DEATH(ObReferenceObjectByHandle(synchronous, 0, reinterpret_cast<POBJECT_TYPE>(&event), KernelMode,
                                           reinterpret_cast<PVOID*>(&byte), nullptr),
                 "STOP 0x484F5354.*ObReferenceObjectByHandle");
    EXPECT_NT_SUCCESS(ZwClose(synchronous));
    EXPECT_NT_SUCCESS(ZwClose(asynchronous));
}

TEST_F(ZwSubsetDeathTest, PassiveLevelRoutinesStopTheSystemAboveIt)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(FILE_SYNCHRONOUS_IO_NONALERT, &handle));
    EXPECT_DEATH(
        {
            IrqlScope raised(DISPATCH_LEVEL);
            ZwClose(handle);
        },
        "STOP 0x0000000A.*ZwClose");
    // The raised IRQL and the stop stayed in the child; here the handle is still open and the
    // thread still at its old level.
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

}  // namespace
}  // namespace host::test
