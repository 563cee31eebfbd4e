// Conformance of IRP passing and completion: completion routines from the
// lowest location upwards, an IRP kept by its completion routine, the default
// dispatch of an unhandled request, and the bug checks of misused IRPs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zw.h"
#include "test_driver.h"
#include "host/client/client.h"
#include "host/io/driver_objects.h"
#include "host/io/irp_flow.h"
#include "host/security/identity.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;
using client::Process;

class IrpCompletion : public ::testing::Test {
protected:
    TestDriver driver_{u"CompletionTest"};
    TestDevice device_{driver_, u"\\Device\\CompletionDevice"};
};

// The test sets returned before sending the IRP; the routine fills in the rest. It is passed as
// the routine's context, so it must outlive the request.
struct RoutineLog {
    std::vector<int> order;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS returned = STATUS_SUCCESS;
};

NTSTATUS NTAPI LogCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* log = static_cast<RoutineLog*>(context);
    // Records the location number at the moment of the call, which shows how far completion has
    // already moved up the stack.
    log->order.push_back(irp->CurrentLocation);
    log->device = device;
    return log->returned;
}

TEST_F(IrpCompletion, ACompletionRoutineRunsWhenTheLowerDriverCompletesAndMayKeepTheIrp)
{
    device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 3); });
    // The first round lets completion run to its end, and the second has the routine hold on to
    // the IRP.
    for (NTSTATUS routineReturns : {STATUS_SUCCESS, host::io::kStatusMoreProcessingRequired}) {
        PIRP irp = IoAllocateIrp(2, FALSE);
        ASSERT_NE(irp, nullptr);
        IO_STATUS_BLOCK ioStatus{};
        // Completion writes the final status here only if it gets past the routine, which makes
        // the zeroed block a marker for whether it did.
        irp->UserIosb = &ioStatus;
        RoutineLog log;
        log.returned = routineReturns;
        // The routine is stored in the lower driver's location, though it belongs to the issuer.
        // The location has to be filled before IoCallDriver makes it current.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->CompletionRoutine = LogCompletion;
        next->Context = &log;
        next->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR;
        EXPECT_NT_SUCCESS(IoCallDriver(device_.object(), irp));
        // With two locations the IRP starts at 3. IoCallDriver moves it to 2 for the driver, and
        // completion moves it back to 3 before calling the routine.
        EXPECT_EQ(log.order, std::vector<int>{3});
        EXPECT_EQ(log.device, nullptr);  // the issuer's location has no device
        // A routine that keeps the IRP stops completion there.
        EXPECT_EQ(ioStatus.Information, routineReturns == STATUS_SUCCESS ? 3u : 0u);
        // The test allocated the IRP and still owns it in both rounds, whether or not completion
        // ran to the end.
        IoFreeIrp(irp);
    }
}

TEST_F(IrpCompletion, RoutinesRunOnlyForTheOutcomeTheyAskedFor)
{
    device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_END_OF_FILE); });
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    RoutineLog log;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->CompletionRoutine = LogCompletion;
    next->Context = &log;
    // Only the success bit is set while the driver completes with an error status, so the routine
    // must be skipped and the log stay empty.
    next->Control = SL_INVOKE_ON_SUCCESS;
    EXPECT_NT_STATUS(STATUS_END_OF_FILE, IoCallDriver(device_.object(), irp));
    EXPECT_TRUE(log.order.empty());
    IoFreeIrp(irp);
}

TEST_F(IrpCompletion, RequestsADriverDoesNotHandleAreRefusedAsInvalid)
{
    // A new driver object's table refuses every request until the driver
    // sets its own routines.
    for (PDRIVER_DISPATCH entry : driver_.initialTable()) {
        EXPECT_EQ(entry, driver_.initialTable()[IRP_MJ_CREATE]);
    }
    // Puts the default entry back for device control alone. Create keeps its working routine,
    // otherwise the open below would already fail.
    driver_.object()->MajorFunction[IRP_MJ_DEVICE_CONTROL] = driver_.initialTable()[IRP_MJ_DEVICE_CONTROL];
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\CompletionDevice", GENERIC_READ, &handle));
    ULONG_PTR information = 0;
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST,
                     system.DeviceIoControl(handle,
                                            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                            nullptr, 0, nullptr, 0, &information));
    // The default entry answered the request, so the device's own handling never counted a call.
    EXPECT_EQ(device_.Calls(IRP_MJ_DEVICE_CONTROL), 0);
}

TEST_F(IrpCompletion, ADriverThatFailsItsInitialisationLeavesNoDriverObject)
{
    std::u16string text = u"\\Driver\\CompletionFailing";
    UNICODE_STRING name = Unicode(text);
    // The failing status from the entry routine must come back unchanged. The second creation
    // under the same name then proves that nothing was left registered.
    EXPECT_NT_STATUS(STATUS_INSUFFICIENT_RESOURCES,
                     IoCreateDriver(&name, [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS {
                         return STATUS_INSUFFICIENT_RESOURCES;
                     }));
    // The name is free again.
    static PDRIVER_OBJECT created = nullptr;
    ASSERT_NT_SUCCESS(IoCreateDriver(&name, [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
        created = driver;
        return STATUS_SUCCESS;
    }));
    // A successful creation leaves a driver object behind, so the test has to remove it itself.
    host::io::DeleteDriver(created);
}

using IrpCompletionDeathTest = IrpCompletion;

TEST_F(IrpCompletionDeathTest, CompletingAnIrpTwiceStopsTheSystem)
{
    device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS);
    });
    Process system(security::System());
    Handle handle = 0;
    ASSERT_NT_SUCCESS(system.Open(u"\\Device\\CompletionDevice", GENERIC_READ, &handle));
    unsigned char byte = 0;
    ULONG_PTR information = 0;
    // The statement runs in a child process, so only the child stops. In the parent the read never
    // happens and the handle stays usable.
    EXPECT_DEATH(system.Read(handle, 0, &byte, 1, &information), "STOP 0x00000044");
}

TEST_F(IrpCompletionDeathTest, PassingAnIrpWithNoStackLocationLeftStopsTheSystem)
{
    device_.On(IRP_MJ_READ, [](PDEVICE_OBJECT device, PIRP irp) {
        // Passes the IRP on again, but it has no location left for that.
        return IoCallDriver(device, irp);
    });
    // One location puts the IRP at 2. The first IoCallDriver takes it to 1, and the handler's
    // second call finds nothing below that.
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_DEATH(IoCallDriver(device_.object(), irp), "STOP 0x00000035");
    // The parent never sent the IRP, as the fatal call ran in the child, so it is still the
    // parent's to free.
    IoFreeIrp(irp);
}

}  // namespace
}  // namespace host::test
