// A small framework driver for the framework's tests, written as a KMDF
// driver is: its DriverEntry creates the driver object and one control
// device "\Device\KmdfTest" (link "\DosDevices\KmdfTest") with a typed
// context, a work item, a wait lock and a sequential default queue, as the
// plan asks. Each callback counts itself, records where it ran and hands
// the request to the test's handler; without a handler it completes the
// request at once (reads and writes with their length).
//
// KmdfDriverTest loads it with host::kmdf::LoadDriver, opens it through a
// client process and, at teardown, unloads it and checks that nothing of the
// framework is left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kmdf.h"
#include "host/client/client.h"

namespace host::test {

struct TEST_DEVICE_CONTEXT {
    ULONG Marker;
    WDFWORKITEM WorkItem;
    WDFWAITLOCK Lock;
    UCHAR Padding[100];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, GetTestDeviceContext)

struct TEST_WORK_CONTEXT {
    WDFREQUEST Request;
    ULONGLONG Values[8];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_WORK_CONTEXT, GetTestWorkContext)

struct TEST_REQUEST_CONTEXT {
    ULONG Tag;
    UCHAR Bytes[60];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_REQUEST_CONTEXT, GetTestRequestContext)

inline constexpr char16_t kTestDevicePath[] = u"\\\\.\\KmdfTest";
inline constexpr char16_t kTestDeviceName[] = u"\\Device\\KmdfTest";
inline constexpr char16_t kTestLinkName[] = u"\\GLOBAL??\\KmdfTest";

// What DriverEntry sets up.
struct DriverPlan {
    ULONG driverInitFlags = WdfDriverInitNonPnpDriver;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    bool fileObjects = true;  // EvtDeviceFileCreate, EvtFileClose, EvtFileCleanup
    bool defaultQueue = true;
    bool readCallback = true;
    bool writeCallback = true;
    bool controlCallback = true;
    bool allowZeroLength = false;
    bool inCallerContext = false;
    bool requestContext = false;  // TEST_REQUEST_CONTEXT with a cleanup callback
    // DriverEntry's result once everything is set up (a failure leaves it all).
    NTSTATUS entryStatus = STATUS_SUCCESS;
};

// Where a callback ran.
struct CallbackSite {
    std::thread::id thread;
    KIRQL irql = 0;
};

// The driver's globals, as a KMDF driver's would be.
struct TestDriverState {
    DriverPlan plan;
    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
    WDFQUEUE queue = nullptr;
    WDFWORKITEM workItem = nullptr;
    WDFWAITLOCK lock = nullptr;

    // Handlers; set before the requests they handle are sent.
    std::function<void(WDFQUEUE, WDFREQUEST, size_t)> onRead;
    std::function<void(WDFQUEUE, WDFREQUEST, size_t)> onWrite;
    std::function<void(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG)> onControl;
    std::function<void(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT)> onCreate;
    std::function<void(WDFFILEOBJECT)> onClose;
    std::function<void(WDFFILEOBJECT)> onCleanup;
    std::function<void(WDFWORKITEM)> onWork;
    std::function<void(WDFDEVICE, WDFREQUEST)> onInCaller;
    std::function<void(WDFOBJECT)> onRequestCleanup;

    std::atomic<int> reads{0}, writes{0}, controls{0}, creates{0}, closes{0}, cleanups{0}, works{0}, unloads{0},
        requestCleanups{0};

    std::mutex siteLock;
    CallbackSite queueSite;   // the last queue callback
    CallbackSite createSite;  // the last EvtDeviceFileCreate
    CallbackSite workSite;    // the last work item callback
};

TestDriverState& TestDriver();
NTSTATUS NTAPI TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// A counted string over `text`, which must outlive it.
UNICODE_STRING Counted(const char16_t* text);

class KmdfDriverTest : public ::testing::Test {
protected:
    KmdfDriverTest();
    ~KmdfDriverTest() override;
    void TearDown() override;

    // Loads the test driver with the plan; returns LoadDriver's status.
    NTSTATUS Load(const DriverPlan& plan = DriverPlan());
    // Opens the test device for reading and writing.
    client::Handle Open();
    // Expects every framework object, init and binding gone.
    static void ExpectNothingLeft();
    // Unloads (as teardown does) and gives the driver fresh globals, for a
    // test that loads it more than once.
    void Restart();

    client::Process process_;
    bool loaded_ = false;
};

// Runs `body` on a new thread and waits for it (a thread that is not the
// framework's and not the test's own).
void OnOtherThread(const std::function<void()>& body);

// Polls until `condition` holds (state with no callback to wait on, such as
// the framework's accounting). False if it still does not after a minute, a
// bound no healthy run comes near, so a fault is a named failure rather than
// the test runner's time-out.
[[nodiscard]] bool WaitUntil(const std::function<bool()>& condition);

// A gate callbacks wait at until the test opens it.
class Gate {
public:
    void Open();
    void Wait();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace host::test
