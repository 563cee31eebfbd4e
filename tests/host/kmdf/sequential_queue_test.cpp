// Conformance of the sequential default queue: callbacks at DISPATCH_LEVEL
// in the sender's thread when the queue is idle, zero-length transfers and
// requests without a callback completed by the framework, one request
// presented at a time, the next one from inside the previous one's
// completion, and what deleting the queue does to the requests it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "zw.h"
#include "test_kmdf_driver.h"
#include "host/io/irp_block.h"
#include "host/kmdf/kmdf_accounting.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;

constexpr ULONG kTestControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

enum class Kind { Read, Write, Control };

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Read: return "read";
    case Kind::Write: return "write";
    case Kind::Control: return "device control";
    }
    return "?";
}

// Sends one request of the kind with `length` bytes; *information is its count.
NTSTATUS Send(client::Process& process, Handle handle, Kind kind, ULONG length, ULONG_PTR* information)
{
    // The extra byte keeps the vector non-empty, so a zero-length request still passes a real
    // buffer address and only its length is zero.
    std::vector<unsigned char> buffer(length + 1, 0x5A);
    switch (kind) {
    case Kind::Read: return process.Read(handle, 0, buffer.data(), length, information);
    case Kind::Write: return process.Write(handle, 0, buffer.data(), length, information);
    case Kind::Control:
        // Input and output share one buffer and one length, so the input length the control
        // handler sees is the length given here. The concurrency tests use it to tell requests
        // apart.
        return process.DeviceIoControl(handle, kTestControl, buffer.data(), length, buffer.data(), length, information);
    }
    return STATUS_UNSUCCESSFUL;
}

// Reads the driver's counter for the kind. The count runs since the driver last got fresh globals,
// so a test that loads more than once must call Restart between cases for its expected numbers to
// hold.
int Presented(Kind kind)
{
    TestDriverState& s = TestDriver();
    switch (kind) {
    case Kind::Read: return s.reads;
    case Kind::Write: return s.writes;
    case Kind::Control: return s.controls;
    }
    return -1;
}

using SequentialQueue = KmdfDriverTest;

TEST_F(SequentialQueue, CallbacksRunAtDispatchLevelInTheSendersThreadWhenTheQueueIsIdle)
{
    ASSERT_NT_SUCCESS(Load());
    Handle handle = Open();
    // The three kinds share one load, yet each has its own counter, so every pass expects exactly
    // 1. Each Send has returned before the next begins, which leaves the queue idle again.
    for (Kind kind : {Kind::Read, Kind::Write, Kind::Control}) {
        SCOPED_TRACE(KindName(kind));
        ULONG_PTR information = 0;
        ASSERT_NT_SUCCESS(Send(process_, handle, kind, 16, &information));
        EXPECT_EQ(1, Presented(kind));
        // The recorded site is shared with the driver's callbacks, so it is read under its lock.
        // It holds only the last queue callback, which is why it is checked inside the loop,
        // before the next kind overwrites it.
        std::lock_guard<std::mutex> guard(TestDriver().siteLock);
        EXPECT_EQ(DISPATCH_LEVEL, TestDriver().queueSite.irql);
        EXPECT_EQ(std::this_thread::get_id(), TestDriver().queueSite.thread);
    }
}

TEST_F(SequentialQueue, ZeroLengthTransfersAreCompletedByTheFrameworkUnlessTheQueueAllowsThem)
{
    struct Case {
        Kind kind;
        bool allowZeroLength;
        int presented;
    };
    // The last column is the number of callbacks expected for one request of zero bytes. A control
    // with allowZeroLength false still gives 1, where a read or write gives 0.
    const Case cases[] = {
        {Kind::Read, false, 0}, {Kind::Write, false, 0},   {Kind::Read, true, 1},
        {Kind::Write, true, 1}, {Kind::Control, false, 1},  // controls are always presented
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(KindName(c.kind)) + (c.allowZeroLength ? ", allowed" : ", not allowed"));
        DriverPlan plan;
        plan.allowZeroLength = c.allowZeroLength;
        ASSERT_NT_SUCCESS(Load(plan));
        Handle handle = Open();
        // Starts at a value no case expects, so the check for 0 proves that the send wrote the
        // count.
        ULONG_PTR information = 99;
        EXPECT_NT_SUCCESS(Send(process_, handle, c.kind, 0, &information));
        EXPECT_EQ(0u, information);
        // Status and count are the same whether the framework or the driver's default callback
        // completes the request, since a presented transfer completes with its length, here 0.
        // Only this counter tells the two paths apart.
        EXPECT_EQ(c.presented, Presented(c.kind));
        // Unloads the driver and resets its counters. Without it the next Load would meet a driver
        // still loaded, and counts from earlier cases would add up.
        Restart();
    }
}

TEST_F(SequentialQueue, ARequestWithoutACallbackIsCompletedAsAnInvalidDeviceRequest)
{
    DriverPlan plan;
    plan.writeCallback = false;
    ASSERT_NT_SUCCESS(Load(plan));
    Handle handle = Open();
    ULONG_PTR information = 0;
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST, Send(process_, handle, Kind::Write, 8, &information));
    // The read callback is still in the plan, so the same queue serves a read as usual: the
    // default callback completes it with its length, 8. This shows that the missing callback
    // affects its own kind of request alone.
    EXPECT_NT_SUCCESS(Send(process_, handle, Kind::Read, 8, &information));
    EXPECT_EQ(8u, information);
    EXPECT_EQ(0, TestDriver().writes.load());
}

TEST_F(SequentialQueue, RequestsForADeviceWithoutADefaultQueueFailWithInvalidDeviceState)
{
    DriverPlan plan;
    plan.defaultQueue = false;
    ASSERT_NT_SUCCESS(Load(plan));
    // Opening does not depend on the queue, so it succeeds here and the failure shows up only when
    // a request is sent.
    Handle handle = Open();
    for (Kind kind : {Kind::Read, Kind::Write, Kind::Control}) {
        SCOPED_TRACE(KindName(kind));
        ULONG_PTR information = 0;
        EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_STATE, Send(process_, handle, kind, 8, &information));
    }
    // A request refused for want of a queue must not leave a framework request object behind.
    EXPECT_EQ(0u, kmdf::Live().requests);
}

TEST_F(SequentialQueue, TheCallerContextCallbackSeesRequestsFirstInTheSendersThread)
{
    DriverPlan plan;
    plan.inCallerContext = true;
    ASSERT_NT_SUCCESS(Load(plan));
    std::thread::id seenOn;
    // Both starting values differ from what is expected below (PASSIVE_LEVEL and 0), so the checks
    // cannot pass unless the callback ran.
    KIRQL seenAt = DISPATCH_LEVEL;
    int presentedBefore = -1;
    TestDriver().onInCaller = [&](WDFDEVICE device, WDFREQUEST request) {
        seenOn = std::this_thread::get_id();
        seenAt = KeGetCurrentIrql();
        // Must be read before the enqueue: the queue is idle, so enqueuing can present the request
        // at once and raise the count to 1.
        presentedBefore = TestDriver().controls;
        // Hands the request on to the default queue. A callback that neither enqueued nor
        // completed it would leave the sender waiting.
        ASSERT_NT_SUCCESS(WdfDeviceEnqueueRequest(device, request));
    };
    Handle handle = Open();
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(Send(process_, handle, Kind::Control, 4, &information));
    EXPECT_EQ(std::this_thread::get_id(), seenOn);
    EXPECT_EQ(PASSIVE_LEVEL, seenAt);
    EXPECT_EQ(0, presentedBefore);
    EXPECT_EQ(1, TestDriver().controls.load());

    // One that the callback completes itself never reaches the queue.
    TestDriver().onInCaller = [](WDFDEVICE, WDFREQUEST request) {
        // The sender can only get this status from here, as the driver's default write callback
        // would complete with success.
        WdfRequestComplete(request, STATUS_MEDIA_WRITE_PROTECTED);
    };
    EXPECT_NT_STATUS(STATUS_MEDIA_WRITE_PROTECTED, Send(process_, handle, Kind::Write, 4, &information));
    EXPECT_EQ(0, TestDriver().writes.load());
}

// Sends two requests that are neither reads, writes nor device controls, straight through the Zw
// calls, and expects the framework to refuse both without calling the driver.
TEST_F(SequentialQueue, RequestsOutsideTheFrameworksDispatchAreInvalidDeviceRequests)
{
    ASSERT_NT_SUCCESS(Load());
    UNICODE_STRING name = Counted(kTestDeviceName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus;
    HANDLE handle = nullptr;
    // Synchronous, non-alertable I/O, which needs SYNCHRONIZE access, makes the calls below wait
    // for completion, so they return the final status and not STATUS_PENDING.
    ASSERT_NT_SUCCESS(ZwCreateFile(&handle, GENERIC_READ | SYNCHRONIZE, &attributes, &ioStatus, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0));
    // A file system control travels under its own major function, not as a device control, so it
    // must not reach the control callback. The count of 0 at the end checks that.
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST, ZwFsControlFile(handle, nullptr, nullptr, nullptr, &ioStatus,
                                                                    FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0));
    // Larger than FILE_STANDARD_INFORMATION needs, so a buffer that is too short cannot be the
    // reason for the failure.
    unsigned char information[64];
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST,
                     ZwQueryInformationFile(handle, &ioStatus, information, sizeof(information),
                                            FileStandardInformation));
    // The test owns this raw handle and must close it before teardown unloads the driver.
    EXPECT_NT_SUCCESS(ZwClose(handle));
    EXPECT_EQ(0, TestDriver().controls.load());
}

using SequentialQueueDeathTest = KmdfDriverTest;

TEST_F(SequentialQueueDeathTest, APassiveLevelRoutineCalledFromAQueueCallbackStops)
{
    struct Case {
        const char* routine;
        std::function<void()> call;
    };
    // Each call is legal only at PASSIVE_LEVEL. For the wait lock this follows from the null
    // timeout, which means an unlimited wait.
    const std::vector<Case> cases = {
        {"WdfWaitLockAcquire", [] { WdfWaitLockAcquire(TestDriver().lock, nullptr); }},
        {"WdfObjectDelete", [] { WdfObjectDelete(TestDriver().workItem); }},
        {"WdfWorkItemCreate",
         [] {
             WDF_WORKITEM_CONFIG config;
             WDF_WORKITEM_CONFIG_INIT(&config, [](WDFWORKITEM) {});
             WDFWORKITEM item;
             WdfWorkItemCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &item);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        // The statement runs in a child process, so the driver is loaded there for each case and
        // the test's own process never loads it. The write finds the queue idle, its callback runs
        // at DISPATCH_LEVEL (2), and the routine must stop the process before Send returns. The
        // pattern ties the stop to the routine's name and that level.
        EXPECT_DEATH(
            {
                ASSERT_NT_SUCCESS(Load());
                TestDriver().onWrite = [&c](WDFQUEUE, WDFREQUEST, size_t) { c.call(); };
                Handle handle = Open();
                ULONG_PTR information = 0;
                Send(process_, handle, Kind::Write, 8, &information);
            },
            std::string("STOP 0x0000000A .*") + c.routine + " called at IRQL 2 \\(DISPATCH_LEVEL\\)");
    }
}

using SequentialQueueConcurrency = KmdfDriverTest;

// The next request is presented from inside the completion of the previous
// one, in the completing thread, as the framework may do: a driver that
// touches a request (or the state it keeps for it) after completing it then
// finds the next request's.
TEST_F(SequentialQueueConcurrency, TheNextRequestIsPresentedOnlyAfterThePreviousOneIsCompletedFromInsideItsCompletion)
{
    ASSERT_NT_SUCCESS(Load());
    // Guards the list and the held request, which the handler touches from whichever thread
    // presents a request.
    std::mutex lock;
    std::vector<ULONG> presented;
    WDFREQUEST held = nullptr;
    std::atomic<bool> insideCompletion{false};
    bool secondInsideCompletion = false;
    std::thread::id secondThread;
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t input, ULONG) {
        std::lock_guard<std::mutex> guard(lock);
        presented.push_back(static_cast<ULONG>(input));
        // The input length identifies the request: the first sender sends 1 byte, the second 2.
        if (input == 2) {
            secondInsideCompletion = insideCompletion.load();
            secondThread = std::this_thread::get_id();
        }
        if (input == 1) {
            held = request;  // completed later by the test
        } else {
            // This completes the request with the lock held, which works because nothing waits
            // behind the second request. A third one queued here could be presented in this same
            // thread, and the handler would then lock the mutex again.
            WdfRequestComplete(request, STATUS_SUCCESS);
        }
    };
    // One handle per sender: the I/O manager serialises the requests of one
    // synchronous handle itself.
    Handle firstHandle = Open();
    // A separate handle lets the second request get as far as the queue while the first is still
    // pending.
    Handle secondHandle = Open();
    ULONG_PTR information = 0;
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    std::thread sendFirst([&] { first = Send(process_, firstHandle, Kind::Control, 1, &information); });
    // The second sender starts only after this, which fixes the order of the requests as 1, then
    // 2.
    ASSERT_TRUE(WaitUntil([&] { return TestDriver().controls == 1; })) << "the first request was never presented";
    std::thread sendSecond([&] {
        ULONG_PTR count = 0;
        second = Send(process_, secondHandle, Kind::Control, 2, &count);
    });
    // The second request has reached the queue (or, were the queue not
    // sequential, the driver); the framework then presents what it will.
    ASSERT_TRUE(WaitUntil([] { return kmdf::Live().queuedRequests == 1 || TestDriver().controls == 2; }))
        << "the second request reached neither the queue nor the driver";
    // Lets any presentation under way finish first. Otherwise a count of 1 might only mean that
    // the check came too early.
    kmdf::WaitForPresentationIdle();
    EXPECT_EQ(1, TestDriver().controls.load()) << "presented while the first was still pending";

    WDFREQUEST toComplete;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Copied under the lock but completed after its release: the completion below presents the
        // second request in this thread, and the handler takes the same lock.
        toComplete = held;
    }
    ASSERT_NE(nullptr, toComplete);
    // The flag is true only during the completion call. The handler for input 2 copies it, so it
    // sees true only if it runs while that call is in progress.
    insideCompletion = true;
    WdfRequestComplete(toComplete, STATUS_SUCCESS);
    insideCompletion = false;
    // After both joins no sender is running, so the statuses and the list can be read without the
    // lock.
    sendFirst.join();
    sendSecond.join();
    EXPECT_NT_SUCCESS(first);
    EXPECT_NT_SUCCESS(second);
    EXPECT_EQ((std::vector<ULONG>{1, 2}), presented);
    EXPECT_TRUE(secondInsideCompletion) << "the second request was not presented inside the first's completion";
    EXPECT_EQ(std::this_thread::get_id(), secondThread);
}

// A sender whose request waits behind another is told so, and waits as one
// whose completion is a whole request away (a polite spin, an estimate of its
// own); the sender of the request being served waits as before. Each count
// is of a thread that went to sleep, by the kind of wait it was in.
TEST_F(SequentialQueueConcurrency, ASenderQueuedBehindAnotherRequestWaitsAsQueuedAndTheServedOnesSenderAsServed)
{
    ASSERT_NT_SUCCESS(Load());
    std::mutex lock;
    WDFREQUEST held = nullptr;
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t input, ULONG) {
        if (input == 1) {
            std::lock_guard<std::mutex> guard(lock);
            held = request;  // completed later by the test
        } else {
            WdfRequestComplete(request, STATUS_SUCCESS);
        }
    };
    Handle firstHandle = Open();
    Handle secondHandle = Open();
    // The counts also include sleeps from before this point, so the test works with the difference
    // from this baseline.
    const io::CompletionSleeps before = io::CompletionSleepCounts();
    auto slept = [&before] {
        io::CompletionSleeps now = io::CompletionSleepCounts();
        return io::CompletionSleeps{now.queuedBehind - before.queuedBehind, now.served - before.served};
    };
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    std::thread sendFirst([&] {
        ULONG_PTR count = 0;
        first = Send(process_, firstHandle, Kind::Control, 1, &count);
    });
    // Once the first sender is asleep and counted as served, the next sleep counted must be the
    // second sender's.
    ASSERT_TRUE(WaitUntil([&] { return slept().served == 1; }))
        << "the first sender, its request held by the driver, never went to sleep";
    std::thread sendSecond([&] {
        ULONG_PTR count = 0;
        second = Send(process_, secondHandle, Kind::Control, 2, &count);
    });
    // Waits on the sum, so that a sleep of the wrong kind ends the wait too. The expected result
    // is 1 queued and 1 served; a misjudged second sender would give 0 and 2, and the next check
    // would name that fault.
    ASSERT_TRUE(WaitUntil([&] { return slept().queuedBehind + slept().served == 2; }))
        << "the second sender never went to sleep";
    EXPECT_EQ(1u, slept().queuedBehind) << "the sender queued behind the held request waited as a served one";
    EXPECT_EQ(1u, slept().served);
    EXPECT_EQ(1u, kmdf::Live().queuedRequests);

    WDFREQUEST toComplete;
    {
        std::lock_guard<std::mutex> guard(lock);
        toComplete = held;
    }
    ASSERT_NE(nullptr, toComplete);
    // Frees the queue for the second request, which the handler completes at once, so both senders
    // can be joined.
    WdfRequestComplete(toComplete, STATUS_SUCCESS);
    sendFirst.join();
    sendSecond.join();
    EXPECT_NT_SUCCESS(first);
    EXPECT_NT_SUCCESS(second);
    EXPECT_EQ(2, TestDriver().controls.load());
}

TEST_F(SequentialQueueConcurrency, DeletingTheQueueCancelsTheRequestsNotYetPresented)
{
    ASSERT_NT_SUCCESS(Load());
    std::mutex lock;
    WDFREQUEST held = nullptr;
    // Keeps whatever is presented and completes nothing, so the queue stays busy and the later
    // requests have to wait.
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        std::lock_guard<std::mutex> guard(lock);
        held = request;
    };
    Handle handles[3] = {Open(), Open(), Open()};
    NTSTATUS statuses[3] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
        ULONG_PTR count = 0;
        statuses[0] = Send(process_, handles[0], Kind::Control, 4, &count);
    });
    ASSERT_TRUE(WaitUntil([] { return TestDriver().controls == 1; })) << "the first request was never presented";
    // The index is captured by value because the loop changes it while the threads run. Each
    // sender writes only its own element of the status array, so that needs no lock.
    for (int i = 1; i < 3; ++i) {
        senders.emplace_back([&, i] {
            ULONG_PTR count = 0;
            statuses[i] = Send(process_, handles[i], Kind::Control, 4, &count);
        });
    }
    // Both requests must be waiting before the deletion starts. One that arrived after it would
    // fail for want of a queue, as the last send of this test does, instead of being cancelled.
    ASSERT_TRUE(WaitUntil([] { return kmdf::Live().queuedRequests == 2; })) << "the other two never queued";

    // As the framework does, the deletion cancels what waits at once but
    // returns only once the driver has completed the request it holds.
    std::atomic<bool> deleted{false};
    // The deletion needs a thread of its own: it blocks until the held request is completed, and
    // this thread is the one that completes it.
    std::thread deleter([&] {
        WdfObjectDelete(TestDriver().queue);
        deleted = true;
    });
    // These two can be joined while the first request is still held, because cancelling them does
    // not wait for it. Joining the first sender here would hang.
    senders[1].join();
    senders[2].join();
    EXPECT_NT_STATUS(STATUS_CANCELLED, statuses[1]);
    EXPECT_NT_STATUS(STATUS_CANCELLED, statuses[2]);
    // Checked while the deletion is still waiting: the device has already given up its default
    // queue by then.
    EXPECT_EQ(nullptr, WdfDeviceGetDefaultQueue(TestDriver().device));
    EXPECT_FALSE(deleted.load()) << "the deletion returned while the driver held a request";

    // The presented request is still the driver's to complete.
    WDFREQUEST toComplete;
    {
        std::lock_guard<std::mutex> guard(lock);
        toComplete = held;
    }
    WdfRequestCompleteWithInformation(toComplete, STATUS_SUCCESS, 0);
    // The deletion can return only now that the held request is completed, so the joins must
    // follow that completion.
    deleter.join();
    EXPECT_TRUE(deleted.load());
    senders[0].join();
    EXPECT_NT_SUCCESS(statuses[0]);
    // Still 1 after three sends: the two cancelled requests never reached the driver.
    EXPECT_EQ(1, TestDriver().controls.load());

    ULONG_PTR count = 0;
    // With its queue deleted, the device answers as one that was created without a default queue.
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_STATE, Send(process_, handles[0], Kind::Read, 4, &count));
}

}  // namespace
}  // namespace host::test
