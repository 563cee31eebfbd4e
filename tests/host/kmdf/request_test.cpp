// Conformance of requests: their parameters, their buffers by kind, I/O
// type and method, memory objects with range checks, request contexts
// cleaned up at completion, and the stop for a request used after it was
// completed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_kmdf_driver.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/test_control.h"
#include "tests/support/status_assertions.h"

namespace host::test {
namespace {

using client::Handle;

// The codes differ in function number and transfer method. The method sits in the two lowest bits
// and decides how the buffers reach the driver: 0x801 buffered gives 0x222004, 0x802 out-direct
// 0x22200A and 0x803 neither 0x22200F.
constexpr ULONG kBufferedControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kDirectControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeitherControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);

using Requests = KmdfDriverTest;

// Sends a read, a write and a control request with different lengths and offsets, and compares
// what the driver saw with what the client sent.
TEST_F(Requests, ParametersDescribeEachKindOfRequest)
{
    ASSERT_NT_SUCCESS(Load());
    std::vector<WDF_REQUEST_PARAMETERS> seen;
    // Copies the parameters out before completing, since the request may not be used afterwards.
    // One recorder serves all three callbacks, so the entries stand in the order of sending.
    auto record = [&seen](WDFREQUEST request) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        seen.push_back(parameters);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    TestDriver().onRead = [&](WDFQUEUE, WDFREQUEST request, size_t) { record(request); };
    TestDriver().onWrite = [&](WDFQUEUE, WDFREQUEST request, size_t) { record(request); };
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { record(request); };

    Handle handle = Open();
    std::vector<unsigned char> buffer(300);
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.Read(handle, 8192, buffer.data(), 100, &information));
    // An offset of 2^33 does not fit in 32 bits, so a truncated offset would arrive as 0 and be
    // noticed.
    ASSERT_NT_SUCCESS(process_.Write(handle, 1ull << 33, buffer.data(), 200, &information));
    ASSERT_NT_SUCCESS(
        process_.DeviceIoControl(handle, kBufferedControl, buffer.data(), 12, buffer.data(), 34, &information));
    // Three requests make three entries: the open adds none, as a create does not come through
    // these callbacks.
    ASSERT_EQ(3u, seen.size());

    EXPECT_EQ(WdfRequestTypeRead, seen[0].Type);
    EXPECT_EQ(100u, seen[0].Parameters.Read.Length);
    EXPECT_EQ(8192, seen[0].Parameters.Read.DeviceOffset);
    EXPECT_EQ(WdfRequestTypeWrite, seen[1].Type);
    EXPECT_EQ(200u, seen[1].Parameters.Write.Length);
    EXPECT_EQ(1ll << 33, seen[1].Parameters.Write.DeviceOffset);
    EXPECT_EQ(WdfRequestTypeDeviceControl, seen[2].Type);
    EXPECT_EQ(12u, seen[2].Parameters.DeviceIoControl.InputBufferLength);
    EXPECT_EQ(34u, seen[2].Parameters.DeviceIoControl.OutputBufferLength);
    EXPECT_EQ(kBufferedControl, seen[2].Parameters.DeviceIoControl.IoControlCode);
    // The Size field set by the INIT macro has to survive the framework filling in the rest.
    for (const WDF_REQUEST_PARAMETERS& parameters : seen) {
        EXPECT_EQ(sizeof(WDF_REQUEST_PARAMETERS), parameters.Size);
    }
}

// The client sends 8 bytes and offers 16, and the driver reports 5. The test follows these numbers
// through the system buffer and back into the client's memory.
TEST_F(Requests, ABufferedControlRequestHasOneSystemBufferForInputAndOutput)
{
    ASSERT_NT_SUCCESS(Load());
    struct Seen {
        NTSTATUS inputStatus, outputStatus, tooSmallStatus;
        void* input;
        void* output;
        size_t inputLength, outputLength;
        std::vector<unsigned char> inputBytes;
    } seen{};
    TestDriver().onControl = [&seen](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        // The minimum equals the 8 bytes sent and is accepted; the next call asks for 9, one more
        // than there is, and must fail.
        seen.inputStatus = WdfRequestRetrieveInputBuffer(request, 8, &seen.input, &seen.inputLength);
        PVOID unused;
        seen.tooSmallStatus = WdfRequestRetrieveInputBuffer(request, 9, &unused, nullptr);
        if (NT_SUCCESS(seen.inputStatus)) {
            auto* bytes = static_cast<unsigned char*>(seen.input);
            // The input is copied out before the output is filled, because both are the same
            // memory and the memset would overwrite it.
            seen.inputBytes.assign(bytes, bytes + seen.inputLength);
        }
        seen.outputStatus = WdfRequestRetrieveOutputBuffer(request, 0, &seen.output, &seen.outputLength);
        if (NT_SUCCESS(seen.outputStatus)) {
            // All 16 bytes of the output are filled, so what reaches the client depends only on
            // the count given at completion.
            std::memset(seen.output, 0xC3, seen.outputLength);
        }
        // Only 5 bytes are reported, so output[0] to output[4] are copied back.
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 5);
    };
    Handle handle = Open();
    unsigned char input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char output[16] = {};
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(
        process_.DeviceIoControl(handle, kBufferedControl, input, sizeof(input), output, sizeof(output), &information));
    ASSERT_NT_SUCCESS(seen.inputStatus);
    ASSERT_NT_SUCCESS(seen.outputStatus);
    EXPECT_NT_STATUS(STATUS_BUFFER_TOO_SMALL, seen.tooSmallStatus);
    EXPECT_EQ(8u, seen.inputLength);
    EXPECT_EQ(16u, seen.outputLength);
    EXPECT_EQ(seen.input, seen.output) << "one system buffer for both directions";
    EXPECT_EQ(std::vector<unsigned char>(input, input + 8), seen.inputBytes);
    EXPECT_EQ(5u, information) << "the count the request was completed with";
    // Index 4 is the last of the 5 reported bytes and has the driver's value; index 5 was filled
    // in the system buffer too but keeps the client's 0.
    EXPECT_EQ(0xC3, output[4]);
    EXPECT_EQ(0, output[5]) << "only the reported count comes back";
}

TEST_F(Requests, ABufferThatARequestDoesNotHaveIsRefused)
{
    ASSERT_NT_SUCCESS(Load());
    // One row names the request to send and the status each direction must give when the driver
    // asks for its buffer with no minimum length.
    struct Case {
        const char* name;
        ULONG code;  // 0: a read, 1: a write
        ULONG inputLength;
        ULONG outputLength;
        NTSTATUS inputStatus;
        NTSTATUS outputStatus;
    };
    // Two refusals are told apart. STATUS_INVALID_DEVICE_REQUEST means that this kind of request
    // has no such buffer: a read has no input, a write no output, and a METHOD_NEITHER control
    // neither of them. STATUS_BUFFER_TOO_SMALL means that the kind has one but the client gave it
    // length 0, even though the driver asked for at least 0 bytes.
    const Case cases[] = {
        {"read", 0, 0, 16, STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS},
        {"write", 1, 16, 0, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST},
        {"control without output", kBufferedControl, 4, 0, STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL},
        {"control without input", kBufferedControl, 0, 4, STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS},
        {"control without buffers", kBufferedControl, 0, 0, STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL},
        {"direct control", kDirectControl, 4, 8, STATUS_SUCCESS, STATUS_SUCCESS},
        {"neither control", kNeitherControl, 4, 8, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
    };
    // No row expects STATUS_PENDING, so a callback that did not run in the first row cannot pass
    // for a result.
    NTSTATUS input = STATUS_PENDING;
    NTSTATUS output = STATUS_PENDING;
    // Asks for both buffers on every request, whatever its kind, and keeps only the statuses. It
    // completes with success either way, so a refused buffer does not fail the client's call.
    auto retrieve = [&](WDFREQUEST request) {
        PVOID buffer;
        size_t length;
        input = WdfRequestRetrieveInputBuffer(request, 0, &buffer, &length);
        output = WdfRequestRetrieveOutputBuffer(request, 0, &buffer, &length);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    TestDriver().onRead = [&](WDFQUEUE, WDFREQUEST request, size_t) { retrieve(request); };
    TestDriver().onWrite = [&](WDFQUEUE, WDFREQUEST request, size_t) { retrieve(request); };
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) { retrieve(request); };
    Handle handle = Open();
    std::vector<unsigned char> buffer(64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG_PTR information = 0;
        if (c.code == 0) {
            ASSERT_NT_SUCCESS(process_.Read(handle, 0, buffer.data(), c.outputLength, &information));
        } else if (c.code == 1) {
            ASSERT_NT_SUCCESS(process_.Write(handle, 0, buffer.data(), c.inputLength, &information));
        } else {
            // The output starts 32 bytes into the 64-byte buffer. The longest transfer is 8 bytes,
            // so input and output do not overlap.
            ASSERT_NT_SUCCESS(process_.DeviceIoControl(handle, c.code, buffer.data(), c.inputLength, buffer.data() + 32,
                                                       c.outputLength, &information));
        }
        // The statuses can be read here because the client's call returns only after the driver
        // has completed the request.
        EXPECT_NT_STATUS(c.inputStatus, input);
        EXPECT_NT_STATUS(c.outputStatus, output);
    }
}

// Runs one table of ranges in both directions against a 16-byte request: a read for copies into
// the memory object, a write for copies out of it.
TEST_F(Requests, MemoryObjectsCopyWithinTheirRangeOnly)
{
    ASSERT_NT_SUCCESS(Load());
    struct Copy {
        size_t offset;
        size_t count;
        NTSTATUS status;
    };
    // Every range is checked against 16 bytes. {15, 1} ends exactly at the end and fits, {16, 1}
    // starts there and does not. {17, 0} copies nothing, but its offset is already past the end,
    // so it gets a status of its own. In the last two rows offset plus count wraps round to 1,
    // which a check of the plain sum would accept.
    const Copy copies[] = {
        {0, 16, STATUS_SUCCESS},
        {15, 1, STATUS_SUCCESS},
        {16, 1, STATUS_BUFFER_TOO_SMALL},
        {1, 16, STATUS_BUFFER_TOO_SMALL},
        {17, 0, STATUS_INVALID_PARAMETER},
        {SIZE_MAX, 2, STATUS_BUFFER_TOO_SMALL},
        {2, SIZE_MAX, STATUS_BUFFER_TOO_SMALL},
    };
    std::vector<NTSTATUS> fromBuffer;
    std::vector<NTSTATUS> toBuffer;
    // Starts as a status that the check at the end does not accept, so the write callback must
    // really have set it.
    NTSTATUS intoWriteData = STATUS_PENDING;
    std::vector<unsigned char> written;
    TestDriver().onRead = [&](WDFQUEUE, WDFREQUEST request, size_t) {
        WDFMEMORY memory;
        ASSERT_NT_SUCCESS(WdfRequestRetrieveOutputMemory(request, &memory));
        WDFMEMORY again;
        // Asking twice must give the same memory object, not a second one over the same buffer.
        ASSERT_NT_SUCCESS(WdfRequestRetrieveOutputMemory(request, &again));
        EXPECT_EQ(memory, again);
        // Refused copies must be refused before any byte moves: a count of SIZE_MAX would run far
        // beyond these 32 bytes.
        unsigned char source[32];
        for (int i = 0; i < 32; ++i) {
            source[i] = static_cast<unsigned char>(0x40 + i);
        }
        // The first row puts 0x40 to 0x4F into the buffer. The second copies source[0] to offset
        // 15, so the last byte changes from 0x4F to 0x40, and the refused rows must leave
        // everything as it is.
        for (const Copy& copy : copies) {
            fromBuffer.push_back(WdfMemoryCopyFromBuffer(memory, copy.offset, source, copy.count));
        }
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 16);
    };
    TestDriver().onWrite = [&](WDFQUEUE, WDFREQUEST request, size_t length) {
        WDFMEMORY memory;
        ASSERT_NT_SUCCESS(WdfRequestRetrieveInputMemory(request, &memory));
        unsigned char target[32];
        for (const Copy& copy : copies) {
            toBuffer.push_back(WdfMemoryCopyToBuffer(memory, copy.offset, target, copy.count));
        }
        // The table's {15, 1} copy put the last data byte into target[0], so the whole range is
        // copied again before the contents are kept.
        ASSERT_NT_SUCCESS(WdfMemoryCopyToBuffer(memory, 0, target, length));
        written.assign(target, target + length);
        // The range is valid, so a refusal can only be due to the direction: the memory object of
        // a write is read-only.
        intoWriteData = WdfMemoryCopyFromBuffer(memory, 0, target, 1);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
    };
    Handle handle = Open();
    unsigned char buffer[16] = {};
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.Read(handle, 0, buffer, sizeof(buffer), &information));
    EXPECT_EQ(0x40, buffer[0]);
    EXPECT_EQ(0x40, buffer[15]) << "the last successful copy put source[0] at offset 15";
    EXPECT_EQ(0x41, buffer[1]);
    unsigned char data[16];
    for (int i = 0; i < 16; ++i) {
        // The values run from 0 to 45 in steps of 3 and are all different, so a shifted or
        // repeated byte would show in the comparison.
        data[i] = static_cast<unsigned char>(i * 3);
    }
    ASSERT_NT_SUCCESS(process_.Write(handle, 0, data, sizeof(data), &information));
    // Both sizes are asserted before the loop indexes the vectors; a callback that gave up early
    // would leave them short.
    ASSERT_EQ(std::size(copies), fromBuffer.size());
    ASSERT_EQ(std::size(copies), toBuffer.size());
    for (size_t i = 0; i < std::size(copies); ++i) {
        SCOPED_TRACE("offset " + std::to_string(copies[i].offset) + ", count " + std::to_string(copies[i].count));
        EXPECT_NT_STATUS(copies[i].status, fromBuffer[i]);
        EXPECT_NT_STATUS(copies[i].status, toBuffer[i]);
    }
    EXPECT_EQ(std::vector<unsigned char>(data, data + 16), written);
    EXPECT_NT_STATUS(STATUS_ACCESS_VIOLATION, intoWriteData) << "a write's data is the caller's";
    // The driver deleted none of its memory objects, so the count reaches 0 only if completing the
    // request deletes them.
    EXPECT_EQ(0u, kmdf::Live().memories) << "memory objects go with their request";
}

TEST_F(Requests, ADirectDevicesTransferBufferIsTheCallersMemory)
{
    DriverPlan plan;
    // Selects direct I/O for reads and writes, where the driver works on the client's pages and
    // not on a system buffer copied afterwards.
    plan.ioType = WdfDeviceIoDirect;
    ASSERT_NT_SUCCESS(Load(plan));
    void* seen = nullptr;
    size_t seenLength = 0;
    TestDriver().onRead = [&](WDFQUEUE, WDFREQUEST request, size_t length) {
        // The full length is asked for as the minimum, so the driver must be given all 512 bytes
        // in one piece.
        ASSERT_NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, length, &seen, &seenLength));
        std::memset(seen, 0x77, seenLength);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
    };
    Handle handle = Open();
    std::vector<unsigned char> buffer(512);
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.Read(handle, 0, buffer.data(), 512, &information));
    // Equal addresses show that there is no buffer in between, so the driver's memset writes
    // straight into the client's vector.
    EXPECT_EQ(buffer.data(), seen);
    EXPECT_EQ(512u, seenLength);
    EXPECT_EQ(0x77, buffer[511]);
}

// The driver marks the context, and the cleanup callback reads the mark back, which shows that it
// gets the same context while it is still valid.
TEST_F(Requests, ARequestContextIsZeroFilledAndCleanedUpBeforeTheSenderSeesTheCompletion)
{
    DriverPlan plan;
    // Gives every request of the device a context, including the create request sent by the open.
    plan.requestContext = true;
    ASSERT_NT_SUCCESS(Load(plan));
    bool zeroFilled = false;
    ULONG tagAtCleanup = 0;
    TestDriver().onControl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        TEST_REQUEST_CONTEXT* context = GetTestRequestContext(request);
        ASSERT_NE(nullptr, context);
        TEST_REQUEST_CONTEXT zero{};
        // Compared before the tag is written, as the framework has to deliver the context zeroed.
        zeroFilled = std::memcmp(context, &zero, sizeof(zero)) == 0;
        context->Tag = 0xFEEDu;
        EXPECT_EQ(nullptr, GetTestDeviceContext(request)) << "no context of another type";
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    // Runs while the request is being completed and still reads the context, so the context may be
    // freed only after this callback.
    TestDriver().onRequestCleanup = [&](WDFOBJECT object) { tagAtCleanup = GetTestRequestContext(object)->Tag; };
    Handle handle = Open();
    EXPECT_EQ(1, TestDriver().requestCleanups.load()) << "the create's request has the context too";
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.DeviceIoControl(handle, kBufferedControl, nullptr, 0, nullptr, 0, &information));
    EXPECT_TRUE(zeroFilled);
    // Checked as soon as the call returns, so the cleanup must be finished before the client is
    // woken. The count is 2: one for the create and one for this control request.
    EXPECT_EQ(2, TestDriver().requestCleanups.load());
    EXPECT_EQ(0xFEEDu, tagAtCleanup);
    EXPECT_EQ(0u, kmdf::Live().requests);
}

TEST_F(Requests, TheWdmRequestUnderneathIsTheSendersIrp)
{
    ASSERT_NT_SUCCESS(Load());
    // The starting value is not IRP_MJ_WRITE, so the check below passes only if the callback ran.
    UCHAR major = 0xFF;
    ULONG length = 0;
    TestDriver().onWrite = [&](WDFQUEUE, WDFREQUEST request, size_t) {
        // The request packet is fetched and read before the completion, after which neither it nor
        // the request may be touched.
        PIRP irp = WdfRequestWdmGetIrp(request);
        major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
        length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Handle handle = Open();
    unsigned char data[24] = {};
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(process_.Write(handle, 0, data, sizeof(data), &information));
    EXPECT_EQ(IRP_MJ_WRITE, major);
    EXPECT_EQ(24u, length);
}

// The driver callback calls all six routines on every request. Each round fails one of them and
// expects that one status to change and the other five to stay successful.
TEST_F(Requests, AnInjectedFailureOfARequestRoutineReachesTheDriverUnchanged)
{
    ASSERT_NT_SUCCESS(Load());
    const char* const routines[] = {
        "WdfRequestRetrieveInputBuffer",  "WdfRequestRetrieveOutputBuffer", "WdfRequestRetrieveInputMemory",
        "WdfRequestRetrieveOutputMemory", "WdfMemoryCopyToBuffer",          "WdfMemoryCopyFromBuffer",
    };
    // Keyed by routine name, so each round overwrites the six entries of the round before and the
    // size stays at 6.
    std::map<std::string, NTSTATUS> seen;
    TestDriver().onControl = [&seen](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        PVOID buffer;
        seen["WdfRequestRetrieveInputBuffer"] = WdfRequestRetrieveInputBuffer(request, 0, &buffer, nullptr);
        seen["WdfRequestRetrieveOutputBuffer"] = WdfRequestRetrieveOutputBuffer(request, 0, &buffer, nullptr);
        WDFMEMORY input = nullptr;
        WDFMEMORY output = nullptr;
        seen["WdfRequestRetrieveInputMemory"] = WdfRequestRetrieveInputMemory(request, &input);
        seen["WdfRequestRetrieveOutputMemory"] = WdfRequestRetrieveOutputMemory(request, &output);
        if (input == nullptr || output == nullptr) {
            // When the round fails one of the two memory routines, its handle is still null, and
            // the copies below would have nothing to work on. The plan hits only the first call,
            // so asking again succeeds; the injected status is already recorded and is not
            // overwritten.
            ASSERT_NT_SUCCESS(WdfRequestRetrieveInputMemory(request, &input));
            ASSERT_NT_SUCCESS(WdfRequestRetrieveOutputMemory(request, &output));
        }
        unsigned char bytes[4] = {};
        seen["WdfMemoryCopyToBuffer"] = WdfMemoryCopyToBuffer(input, 0, bytes, sizeof(bytes));
        seen["WdfMemoryCopyFromBuffer"] = WdfMemoryCopyFromBuffer(output, 0, bytes, sizeof(bytes));
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Handle handle = Open();
    for (const char* routine : routines) {
        SCOPED_TRACE(routine);
        // Done after the open and before each request, so that only this round's failure is
        // planned when the callback runs.
        fault::Reset();
        fault::FailOnCall(routine, 1, STATUS_DEVICE_BUSY);
        unsigned char buffer[8] = {};
        ULONG_PTR information = 0;
        // Both lengths are 4 rather than 0, since an empty buffer would be refused with
        // STATUS_BUFFER_TOO_SMALL and hide the injected status.
        ASSERT_NT_SUCCESS(process_.DeviceIoControl(handle, kBufferedControl, buffer, 4, buffer, 4, &information));
        ASSERT_EQ(std::size(routines), seen.size());
        for (const auto& [name, status] : seen) {
            // The injected status must arrive under the planned name and nowhere else, so a
            // failure may not spill over into the neighbouring routines.
            EXPECT_NT_STATUS(name == routine ? STATUS_DEVICE_BUSY : STATUS_SUCCESS, status) << name;
        }
    }
}

using RequestsDeathTest = KmdfDriverTest;

TEST_F(RequestsDeathTest, ARequestCompletedTwiceStops)
{
    // The driver is loaded inside the death statement, so the whole sequence runs in the child
    // process and this one keeps no driver behind.
    EXPECT_DEATH(
        {
            ASSERT_NT_SUCCESS(Load());
            TestDriver().onControl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
                WdfRequestComplete(request, STATUS_SUCCESS);
                // The first completion ended the driver's right to the request, so the second must
                // stop the system even though it passes the same status.
                WdfRequestComplete(request, STATUS_SUCCESS);
            };
            Handle handle = Open();
            ULONG_PTR information = 0;
            process_.DeviceIoControl(handle, kBufferedControl, nullptr, 0, nullptr, 0, &information);
            // The first completion wakes the sender; the stop comes after it.
            kmdf::WaitForPresentationIdle();
        },
        "STOP 0x0000010D \\(WDF_VIOLATION\\): WdfRequestComplete: request 0x[0-9a-f]+ used after completion");
}

TEST_F(RequestsDeathTest, ARequestUsedAfterItsCompletionStops)
{
    EXPECT_DEATH(
        {
            ASSERT_NT_SUCCESS(Load());
            TestDriver().onRead = [](WDFQUEUE, WDFREQUEST request, size_t) {
                WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
                WDF_REQUEST_PARAMETERS parameters;
                WDF_REQUEST_PARAMETERS_INIT(&parameters);
                // Merely reading the parameters is already a use: the stop does not depend on the
                // routine changing the request.
                WdfRequestGetParameters(request, &parameters);
            };
            Handle handle = Open();
            unsigned char buffer[4];
            ULONG_PTR information = 0;
            process_.Read(handle, 0, buffer, sizeof(buffer), &information);
            kmdf::WaitForPresentationIdle();
        },
        "STOP 0x0000010D .*WdfRequestGetParameters: request 0x[0-9a-f]+ used after completion");
}

// The same rule for an object that hangs on the request: completing the request deletes its memory
// objects, so the message speaks of deletion and not of completion.
TEST_F(RequestsDeathTest, ARequestsMemoryUsedAfterItsCompletionStops)
{
    EXPECT_DEATH(
        {
            ASSERT_NT_SUCCESS(Load());
            TestDriver().onRead = [](WDFQUEUE, WDFREQUEST request, size_t) {
                WDFMEMORY memory;
                // The handle is taken while the request is still alive, so only the completion
                // that follows makes it stale.
                WdfRequestRetrieveOutputMemory(request, &memory);
                WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
                unsigned char byte = 0;
                // One byte at offset 0 lies within the 4-byte read, so the range cannot be the
                // reason for the stop.
                WdfMemoryCopyFromBuffer(memory, 0, &byte, 1);
            };
            Handle handle = Open();
            unsigned char buffer[4];
            ULONG_PTR information = 0;
            process_.Read(handle, 0, buffer, sizeof(buffer), &information);
            kmdf::WaitForPresentationIdle();
        },
        "STOP 0x0000010D .*WdfMemoryCopyFromBuffer: memory 0x[0-9a-f]+ used after deletion");
}

}  // namespace
}  // namespace host::test
