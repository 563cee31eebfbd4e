// Conformance of work items: the callback runs on a system worker thread at
// PASSIVE_LEVEL, enqueueing a queued work item does nothing, and deleting a
// work item waits until a running callback has returned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_kmdf_driver.h"
#include "host/ke/system_workers.h"
#include "host/kmdf/kmdf_accounting.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;

using WorkItems = KmdfDriverTest;

TEST_F(WorkItems, AWorkItemEnqueuedFromAQueueCallbackRunsOnAWorkerAtPassiveLevel)
{
    ASSERT_NT_SUCCESS(Load());
    TestDriver().onWrite = [](WDFQUEUE, WDFREQUEST request, size_t) {
        GetTestWorkContext(TestDriver().workItem)->Request = request;
        WdfWorkItemEnqueue(TestDriver().workItem);
    };
    TestDriver().onWork = [](WDFWORKITEM item) {
        WdfRequestCompleteWithInformation(GetTestWorkContext(item)->Request, STATUS_SUCCESS, 3);
    };
    Handle handle = Open();
    unsigned char data[3] = {};
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.Write(handle, 0, data, sizeof(data), &information));
    EXPECT_EQ(3u, information);
    std::lock_guard<std::mutex> guard(TestDriver().siteLock);
    EXPECT_EQ(PASSIVE_LEVEL, TestDriver().workSite.irql);
    EXPECT_NE(TestDriver().queueSite.thread, TestDriver().workSite.thread);
    EXPECT_NE(std::this_thread::get_id(), TestDriver().workSite.thread);
}

TEST_F(WorkItems, TheParentOfAWorkItemIsItsDevice)
{
    ASSERT_NT_SUCCESS(Load());
    EXPECT_EQ(static_cast<WDFOBJECT>(TestDriver().device), WdfWorkItemGetParentObject(TestDriver().workItem));
}

TEST_F(WorkItems, AWorkItemWithoutAParentIsRefused)
{
    ASSERT_NT_SUCCESS(Load());
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, [](WDFWORKITEM) {});
    WDFWORKITEM item = nullptr;
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, WdfWorkItemCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &item));
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, WdfWorkItemCreate(&config, &attributes, &item));
    EXPECT_EQ(nullptr, item);
    EXPECT_EQ(1u, kmdf::Live().workItems);
}

using WorkItemsConcurrency = KmdfDriverTest;

TEST_F(WorkItemsConcurrency, EnqueueingAWorkItemThatIsAlreadyQueuedDoesNothing)
{
    ASSERT_NT_SUCCESS(Load());
    Gate gate;
    TestDriver().onWork = [&gate](WDFWORKITEM) {
        if (TestDriver().works == 1) {
            gate.Wait();
        }
    };
    WdfWorkItemEnqueue(TestDriver().workItem);
    ASSERT_TRUE(WaitUntil([] { return TestDriver().works == 1; })) << "the work item never ran";
    // Running: the first enqueue queues it again, the second finds it queued.
    WdfWorkItemEnqueue(TestDriver().workItem);
    WdfWorkItemEnqueue(TestDriver().workItem);
    gate.Open();
    workers::Drain();
    EXPECT_EQ(2, TestDriver().works.load());
}

TEST_F(WorkItemsConcurrency, DeletingAWorkItemWaitsUntilItsRunningCallbackHasReturned)
{
    ASSERT_NT_SUCCESS(Load());
    Gate gate;
    std::atomic<bool> callbackReturned{false};
    TestDriver().onWork = [&](WDFWORKITEM) {
        gate.Wait();
        callbackReturned = true;
    };
    WdfWorkItemEnqueue(TestDriver().workItem);
    ASSERT_TRUE(WaitUntil([] { return TestDriver().works == 1; })) << "the work item never ran";

    std::atomic<bool> deleted{false};
    bool returnedBeforeDeletion = false;
    std::thread deleter([&] {
        WdfObjectDelete(TestDriver().workItem);
        returnedBeforeDeletion = callbackReturned;
        deleted = true;
    });
    // Open the gate once the deletion is under way (or, were it not to
    // wait, once it is over).
    EXPECT_TRUE(WaitUntil([&] { return kmdf::Live().deleting == 1 || deleted; })) << "the deletion never began";
    gate.Open();
    deleter.join();
    EXPECT_TRUE(returnedBeforeDeletion);
    EXPECT_EQ(0u, kmdf::Live().workItems);
}

using WorkItemsDeathTest = KmdfDriverTest;

TEST_F(WorkItemsDeathTest, DeletingAWorkItemFromItsOwnCallbackStops)
{
    EXPECT_DEATH(
        {
            ASSERT_NT_SUCCESS(Load());
            TestDriver().onWork = [](WDFWORKITEM item) { WdfObjectDelete(item); };
            WdfWorkItemEnqueue(TestDriver().workItem);
            workers::Drain();
        },
        "STOP 0x0000010D .*work item 0x[0-9a-f]+ deleted from its own callback");
}

// A driver that writes its work item's context after completing the request
// it kept there loses the next request, which the framework may present from
// inside that completion. The host presents it there whenever one waits, so
// the fault stops the driver instead of passing unseen.
TEST_F(WorkItemsDeathTest, WritingTheWorkItemsContextAfterCompletingItsRequestLosesTheNextOne)
{
    EXPECT_DEATH(
        {
            ASSERT_NT_SUCCESS(Load());
            Gate gate;
            std::atomic<int> runs{0};
            TestDriver().onRead = [](WDFQUEUE, WDFREQUEST request, size_t) {
                GetTestWorkContext(TestDriver().workItem)->Request = request;
                WdfWorkItemEnqueue(TestDriver().workItem);
            };
            TestDriver().onWork = [&](WDFWORKITEM item) {
                if (runs++ == 0) {
                    gate.Wait();
                }
                TEST_WORK_CONTEXT* work = GetTestWorkContext(item);
                WdfRequestCompleteWithInformation(work->Request, STATUS_SUCCESS, 0);
                work->Request = nullptr;  // the fault
            };
            Handle handles[2];
            handles[0] = Open();
            handles[1] = Open();
            auto read = [&](int i) {
                unsigned char data[4];
                ULONG_PTR information = 0;
                process_.Read(handles[i], 0, data, sizeof(data), &information);
            };
            std::thread first(read, 0);
            ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
            std::thread second(read, 1);
            ASSERT_TRUE(WaitUntil([] { return kmdf::Live().queuedRequests == 1; }));
            gate.Open();
            first.join();
            second.join();
        },
        "STOP 0x0000010D .*WdfRequestCompleteWithInformation: NULL handle");
}

}  // namespace
}  // namespace host::test
