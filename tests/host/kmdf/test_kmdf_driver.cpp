/*
 * Implements a configurable framework driver and the fixture that loads, opens and unloads it for
 * the tests. A test passes a plan to Load, which stores it in the shared state before the entry
 * routine reads it to build a control device, work item, lock and queue. Each callback then counts
 * its call in that state and either runs the hook a test has set or applies a default. Teardown
 * closes handles before unloading and then checks that nothing is left, and the state is replaced
 * for every fixture and on Restart.
 */
#include "test_kmdf_driver.h"

#include <chrono>
#include <string>

#include "host/ke/system_workers.h"
#include "host/kmdf/driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/security/identity.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

// Protected access list: full access for the system, read, write and execute for administrators,
// read and write for everyone. The last entry is enough for an open that asks for generic read and
// write.
constexpr char16_t kSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)";
constexpr char16_t kDosLink[] = u"\\DosDevices\\KmdfTest";

// Held through a pointer so that it can be replaced whole, which resets every counter, hook and
// handle together. A reference obtained from TestDriver() dangles after Restart.
TestDriverState* state = new TestDriverState;

CallbackSite HereNow()
{
    return CallbackSite{std::this_thread::get_id(), KeGetCurrentIrql()};
}

void Record(CallbackSite* site)
{
    // Callbacks may run on a sender's, a worker's or a completing thread while the test reads the
    // site, so both sides take this lock.
    std::lock_guard<std::mutex> guard(TestDriver().siteLock);
    *site = HereNow();
}

// These are function types, so declaring each callback through them makes the compiler check its
// signature against the one the framework calls.
EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE EvtFileClose;
EVT_WDF_FILE_CLEANUP EvtFileCleanup;
EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;
EVT_WDF_WORKITEM EvtWorkItem;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtRequestCleanup;

VOID EvtDriverUnload(WDFDRIVER)
{
    ++TestDriver().unloads;
}

VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    TestDriverState& s = TestDriver();
    // The site is recorded before the counter goes up, so a test that waits for the count finds
    // the site already filled in. The queue and work item callbacks keep the same order.
    Record(&s.createSite);
    ++s.creates;
    // A hook takes over the request entirely and must see that it gets completed, because the
    // default completion is then skipped.
    if (s.onCreate) {
        s.onCreate(Device, Request, FileObject);
    } else {
        WdfRequestComplete(Request, STATUS_SUCCESS);
    }
}

VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    TestDriverState& s = TestDriver();
    ++s.closes;
    if (s.onClose) {
        s.onClose(FileObject);
    }
}

VOID EvtFileCleanup(WDFFILEOBJECT FileObject)
{
    TestDriverState& s = TestDriver();
    ++s.cleanups;
    if (s.onCleanup) {
        s.onCleanup(FileObject);
    }
}

VOID EvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    TestDriverState& s = TestDriver();
    Record(&s.queueSite);
    ++s.reads;
    if (s.onRead) {
        s.onRead(Queue, Request, Length);
    } else {
        // Claims the full length without touching the buffer: a read of 8 bytes succeeds with a
        // count of 8 and its contents unchanged.
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
    }
}

VOID EvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    TestDriverState& s = TestDriver();
    Record(&s.queueSite);
    ++s.writes;
    if (s.onWrite) {
        s.onWrite(Queue, Request, Length);
    } else {
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, Length);
    }
}

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode)
{
    TestDriverState& s = TestDriver();
    Record(&s.queueSite);
    ++s.controls;
    if (s.onControl) {
        s.onControl(Queue, Request, OutputBufferLength, InputBufferLength, IoControlCode);
    } else {
        // Unlike reads and writes, a control completes by default without a byte count of its own.
        WdfRequestComplete(Request, STATUS_SUCCESS);
    }
}

VOID EvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    TestDriverState& s = TestDriver();
    if (s.onInCaller) {
        s.onInCaller(Device, Request);
        return;
    }
    // On success the request belongs to the queue and may already be completed when this returns,
    // so it must not be touched again. Only a failed enqueue leaves it here to be completed.
    NTSTATUS status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

VOID EvtWorkItem(WDFWORKITEM WorkItem)
{
    TestDriverState& s = TestDriver();
    Record(&s.workSite);
    ++s.works;
    if (s.onWork) {
        s.onWork(WorkItem);
    }
}

VOID EvtRequestCleanup(WDFOBJECT Object)
{
    TestDriverState& s = TestDriver();
    ++s.requestCleanups;
    if (s.onRequestCleanup) {
        s.onRequestCleanup(Object);
    }
}

// Builds everything in dependency order. The init structure belongs to this function until
// WdfDeviceCreate succeeds, so each failure up to then must free it. Later failures just return,
// since the objects are parented to the device.
NTSTATUS CreateControlDevice(TestDriverState& s)
{
    UNICODE_STRING sddl = Counted(kSddl);
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(s.driver, &sddl);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING name = Counted(kTestDeviceName);
    NTSTATUS status = WdfDeviceInitAssignName(init, &name);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_UNKNOWN);
    // This and the other init settings take effect at creation, so they must all be made before
    // WdfDeviceCreate.
    WdfDeviceInitSetIoType(init, s.plan.ioType);
    if (s.plan.fileObjects) {
        WDF_FILEOBJECT_CONFIG fileConfig;
        WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, EvtFileCleanup);
        WdfDeviceInitSetFileObjectConfig(init, &fileConfig, WDF_NO_OBJECT_ATTRIBUTES);
    }
    if (s.plan.requestContext) {
        WDF_OBJECT_ATTRIBUTES requestAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, TEST_REQUEST_CONTEXT);
        requestAttributes.EvtCleanupCallback = EvtRequestCleanup;
        WdfDeviceInitSetRequestAttributes(init, &requestAttributes);
    }
    if (s.plan.inCallerContext) {
        WdfDeviceInitSetIoInCallerContextCallback(init, EvtIoInCallerContext);
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
    // Takes the address of init because success consumes the structure and clears the pointer; on
    // failure it is still ours to free.
    status = WdfDeviceCreate(&init, &attributes, &s.device);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    TEST_DEVICE_CONTEXT* context = GetTestDeviceContext(s.device);

    WDF_WORKITEM_CONFIG workConfig;
    WDF_WORKITEM_CONFIG_INIT(&workConfig, EvtWorkItem);
    WDF_OBJECT_ATTRIBUTES workAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&workAttributes, TEST_WORK_CONTEXT);
    // With the device as parent, the work item is deleted along with it and needs no cleanup of
    // its own.
    workAttributes.ParentObject = s.device;
    status = WdfWorkItemCreate(&workConfig, &workAttributes, &s.workItem);
    if (!NT_SUCCESS(status)) {
        return status;  // the device and what hangs from it go with the driver
    }
    context->WorkItem = s.workItem;

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = s.device;
    status = WdfWaitLockCreate(&lockAttributes, &s.lock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->Lock = s.lock;

    if (s.plan.defaultQueue) {
        WDF_IO_QUEUE_CONFIG queueConfig;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
        queueConfig.AllowZeroLengthRequests = s.plan.allowZeroLength ? TRUE : FALSE;
        // A null callback is how the plan leaves a kind unhandled; the framework then completes
        // such requests itself with STATUS_INVALID_DEVICE_REQUEST.
        queueConfig.EvtIoRead = s.plan.readCallback ? EvtIoRead : nullptr;
        queueConfig.EvtIoWrite = s.plan.writeCallback ? EvtIoWrite : nullptr;
        queueConfig.EvtIoDeviceControl = s.plan.controlCallback ? EvtIoDeviceControl : nullptr;
        WDF_OBJECT_ATTRIBUTES queueAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
        queueAttributes.SynchronizationScope = WdfSynchronizationScopeQueue;
        queueAttributes.ParentObject = s.device;
        status = WdfIoQueueCreate(s.device, &queueConfig, &queueAttributes, &s.queue);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    // The device accepts opens only after this call, so it comes once the queue exists. Made
    // earlier, it would let a request arrive before there was a queue to take it.
    WdfControlFinishInitializing(s.device);
    UNICODE_STRING link = Counted(kDosLink);
    return WdfDeviceCreateSymbolicLink(s.device, &link);
}

}  // namespace

TestDriverState& TestDriver()
{
    return *state;
}

// Lengths are in bytes and leave out the terminator: the 20 characters of kDosLink give a Length
// of 40. The result points into text, which must outlive it, and the cast drops const only to fit
// the field, so the buffer must not be written.
UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING string;
    std::u16string_view view(text);
    string.Length = static_cast<USHORT>(view.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    string.Buffer = const_cast<char16_t*>(text);
    return string;
}

NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    TestDriverState& s = TestDriver();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.EvtDriverUnload = EvtDriverUnload;
    config.DriverInitFlags = s.plan.driverInitFlags;
    // Fills s.driver, which CreateControlDevice needs to allocate its init structure.
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &s.driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateControlDevice(s);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Returned last, so a plan with a failing status tests a load that fails after the device and
    // queue already exist.
    return s.plan.entryStatus;
}

KmdfDriverTest::KmdfDriverTest() : process_(security::System())
{
    delete state;
    state = new TestDriverState;
}

void KmdfDriverTest::Restart()
{
    // Must come before the delete, because closing handles and unloading still run callbacks that
    // use the old state.
    TearDown();
    delete state;
    state = new TestDriverState;
}

KmdfDriverTest::~KmdfDriverTest() = default;

NTSTATUS KmdfDriverTest::Load(const DriverPlan& plan)
{
    // Stored before loading because the entry routine runs inside LoadDriver and reads the plan
    // from there.
    TestDriver().plan = plan;
    NTSTATUS status = kmdf::LoadDriver(TestDriverEntry, u"KmdfTest");
    // Stays false after a failed load, so TearDown won't unload a driver that isn't there.
    loaded_ = NT_SUCCESS(status);
    return status;
}

client::Handle KmdfDriverTest::Open()
{
    client::Handle handle = 0;
    EXPECT_NT_SUCCESS(process_.Open(kTestDevicePath, GENERIC_READ | GENERIC_WRITE, &handle));
    return handle;
}

void KmdfDriverTest::TearDown()
{
    // Open handles go first, so that their cleanup and close callbacks run while the driver is
    // still loaded. After Restart this function runs again at the end of the test, which loaded_
    // makes harmless for the unload.
    process_.CloseAll();
    if (loaded_) {
        kmdf::UnloadDriver();
        loaded_ = false;
    }
    workers::Drain();
    fault::Reset();
    ExpectNothingLeft();
}

void KmdfDriverTest::ExpectNothingLeft()
{
    kmdf::LiveObjects live = kmdf::Live();
    EXPECT_EQ(0u, live.objects) << "framework objects left";
    EXPECT_EQ(0u, live.inits) << "device inits left";
    EXPECT_EQ(0u, live.queuedRequests);
    EXPECT_EQ(0u, kmdf::BoundDriverCount());
    EXPECT_FALSE(ob::Exists(kTestDeviceName));
    EXPECT_FALSE(ob::Exists(kTestLinkName));
}

void OnOtherThread(const std::function<void()>& body)
{
    // Joins before returning, so body may refer to the caller's locals.
    std::thread(body).join();
}

// Polls about every millisecond for up to a minute and returns false on timeout. The condition may
// be evaluated many times, so it should only observe.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Gate::Open()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The gate never closes again, so a Wait that comes after this returns immediately.
    open_ = true;
    opened_.notify_all();
}

void Gate::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both spurious wakeups and a gate opened before the wait began.
    opened_.wait(lock, [this] { return open_; });
}

}  // namespace host::test
