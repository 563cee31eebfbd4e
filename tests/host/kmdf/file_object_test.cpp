// Conformance of file objects on a control device: creates reach the
// file-create callback in the opener's thread at PASSIVE_LEVEL and stay
// pending until the driver completes them, cleanups and closes reach their
// callbacks with the same file object, and a device without a file-object
// configuration answers all three itself.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "test_kmdf_driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;

using FileObjects = KmdfDriverTest;

// The create callback records what it was given, and the test compares this with the loaded
// driver's handles and with its own thread once the open has returned.
TEST_F(FileObjects, ACreateReachesTheCreateCallbackInTheOpenersThreadAtPassiveLevel)
{
    ASSERT_NT_SUCCESS(Load());
    WDFDEVICE seenDevice = nullptr;
    WDFFILEOBJECT seenFile = nullptr;
    // The locals are captured by reference, which holds because the callback completes the request
    // before Open returns and they are read only after that.
    TestDriver().onCreate = [&](WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
        seenDevice = device;
        seenFile = file;
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        EXPECT_EQ(WdfRequestTypeCreate, parameters.Type);
        // The callback owns the request and has to complete it; until then the opener keeps
        // waiting.
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Handle handle = Open();
    EXPECT_EQ(1, TestDriver().creates.load());
    EXPECT_EQ(TestDriver().device, seenDevice);
    EXPECT_NE(nullptr, seenFile);
    // The file object lives as long as the handle is open, not just for the length of the create
    // request.
    EXPECT_EQ(1u, kmdf::Live().fileObjects);
    // The lock guards the recorded call site, which is written on the driver's side.
    std::lock_guard<std::mutex> guard(TestDriver().siteLock);
    EXPECT_EQ(std::this_thread::get_id(), TestDriver().createSite.thread);
    EXPECT_EQ(PASSIVE_LEVEL, TestDriver().createSite.irql);
    (void)handle;
}

// Two opens give two file objects; closing the first must report its own object in cleanup and
// close, and leave the second alone.
TEST_F(FileObjects, CleanupAndCloseReachTheirCallbacksWithTheCreatedFileObject)
{
    ASSERT_NT_SUCCESS(Load());
    std::vector<std::pair<std::string, WDFFILEOBJECT>> events;
    TestDriver().onCreate = [&](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
        events.emplace_back("create", file);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    TestDriver().onCleanup = [&](WDFFILEOBJECT file) { events.emplace_back("cleanup", file); };
    TestDriver().onClose = [&](WDFFILEOBJECT file) { events.emplace_back("close", file); };
    Handle first = Open();
    Handle second = Open();
    ASSERT_EQ(2u, events.size());
    EXPECT_NE(events[0].second, events[1].second) << "one file object per open";
    ASSERT_NT_SUCCESS(process_.Close(first));
    // Two creates plus one cleanup and one close make 4 events. The size is asserted first because
    // the lines below index into the vector.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ("cleanup", events[2].first);
    EXPECT_EQ("close", events[3].first);
    EXPECT_EQ(events[0].second, events[2].second);
    EXPECT_EQ(events[0].second, events[3].second);
    EXPECT_EQ(1u, kmdf::Live().fileObjects);
    ASSERT_NT_SUCCESS(process_.Close(second));
    EXPECT_EQ(0u, kmdf::Live().fileObjects);
}

// The create callback returns without completing the request, so the open can return only after
// the worker has done so.
TEST_F(FileObjects, ACreateStaysPendingUntilTheDriverCompletesItFromAWorkItem)
{
    ASSERT_NT_SUCCESS(Load());
    TestDriver().onCreate = [](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
        // The request is stored before the work item is queued, since the worker may run at once
        // and reads it from the context.
        GetTestWorkContext(TestDriver().workItem)->Request = request;
        WdfWorkItemEnqueue(TestDriver().workItem);
    };
    std::thread::id completedOn;
    TestDriver().onWork = [&](WDFWORKITEM item) {
        completedOn = std::this_thread::get_id();
        WdfRequestComplete(GetTestWorkContext(item)->Request, STATUS_SUCCESS);
    };
    Handle handle = Open();
    EXPECT_NE(0u, handle);
    EXPECT_NE(std::this_thread::get_id(), completedOn);
    // A default thread id also differs from this thread's, so the comparison above proves nothing
    // unless the work callback ran; this count shows that it ran once.
    EXPECT_EQ(1, TestDriver().works.load());
}

TEST_F(FileObjects, AFailedCreateFailsTheOpenAndGetsNoCleanupOrClose)
{
    ASSERT_NT_SUCCESS(Load());
    TestDriver().onCreate = [](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
        WdfRequestComplete(request, STATUS_SHARING_VIOLATION);
    };
    Handle handle = 0;
    // The handle is opened through the client process directly, as the test needs the status of a
    // failing open.
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, process_.Open(kTestDevicePath, GENERIC_READ | GENERIC_WRITE, &handle));
    EXPECT_EQ(0u, kmdf::Live().fileObjects);
    // The file object is already gone and there was never a handle to close, so the driver must
    // undo its own work before it fails a create.
    EXPECT_EQ(0, TestDriver().cleanups.load());
    EXPECT_EQ(0, TestDriver().closes.load());
}

TEST_F(FileObjects, WithoutAFileObjectConfigurationTheFrameworkAnswersOpenAndCloseItself)
{
    DriverPlan plan;
    // Leaves out the file-object configuration, so the framework has no create, cleanup or close
    // callback to call.
    plan.fileObjects = false;
    ASSERT_NT_SUCCESS(Load(plan));
    Handle handle = Open();
    EXPECT_EQ(0u, kmdf::Live().fileObjects);
    ULONG_PTR information = 0;
    unsigned char buffer[4];
    // A read through the handle still works, so requests reach the device even though it has no
    // framework file object.
    EXPECT_NT_SUCCESS(process_.Read(handle, 0, buffer, sizeof(buffer), &information));
    EXPECT_NT_SUCCESS(process_.Close(handle));
    EXPECT_EQ(0, TestDriver().creates.load());
    EXPECT_EQ(0, TestDriver().closes.load());
}

TEST_F(FileObjects, AHandleOpenWhenTheDeviceIsDeletedStillCloses)
{
    ASSERT_NT_SUCCESS(Load());
    Handle handle = Open();
    // The device goes while the client still holds a handle. The client's handle outlives the
    // framework's file object, so later calls through it need an answer without the driver.
    WdfObjectDelete(TestDriver().device);
    EXPECT_EQ(0u, kmdf::Live().fileObjects) << "file objects go with their device";
    ULONG_PTR information = 0;
    unsigned char buffer[4];
    // A read is refused with a status, but the close below has to succeed, or the client could
    // never give up its handle.
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_STATE, process_.Read(handle, 0, buffer, sizeof(buffer), &information));
    EXPECT_NT_SUCCESS(process_.Close(handle));
    EXPECT_EQ(0, TestDriver().closes.load()) << "a deleted device's callbacks are not called";
}

}  // namespace
}  // namespace host::test
