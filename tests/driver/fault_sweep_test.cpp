// Fault sweeps: the platform calls of a real read, write, disk query and
// unmount are recorded, then each call that can fail is failed in turn. For
// every point the status reaches the client unchanged (or as the driver
// maps it), the pool, CNG, the host's files, the framework and the handle
// tables hold what they held before, the disk is either still fully usable
// or fully gone, and no acknowledged write is lost.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "disk_ioctl.h"
#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/status_names.h"
#include "host/test_control.h"
#include "tests/driver/disk_test_support.h"
#include "tests/support/pool_leak_check.h"

namespace marovel::test {
namespace {

// The status every swept call fails with: one no path produces by itself,
// so a status that reaches the client is recognisably the injected one.
constexpr NTSTATUS kInjected = STATUS_IO_DEVICE_ERROR;

// One call of a recording: the routine and which of its calls it was.
struct Point {
    std::string routine;
    unsigned occurrence;
    std::string Name() const { return routine + " #" + std::to_string(occurrence); }
};

// The recorded calls of `operation` that can fail, in order. Closing a
// handle and destroying a key or a provider cannot fail for the handles and
// objects a driver holds, so those calls are not swept.
std::vector<Point> RecordPoints(const std::function<void()>& operation)
{
    static const std::set<std::string> releases = {"ZwClose", "BCryptDestroyKey", "BCryptCloseAlgorithmProvider"};
    host::fault::StartRecording();
    operation();
    std::vector<std::string> calls = host::fault::StopRecording();
    std::map<std::string, unsigned> seen;
    std::vector<Point> points;
    for (const std::string& call : calls) {
        unsigned occurrence = ++seen[call];
        if (host::fault::CanFail(call) && !releases.count(call)) {
            points.push_back({call, occurrence});
        }
    }
    return points;
}

// What the host holds, to compare before and after each point.
struct Holdings {
    std::map<std::string, host::pool::TagUsage> pool;
    size_t providers, keys, files, objects, handles;
};

Holdings Now()
{
    return {host::pool::Outstanding(), host::cng::LiveProviderCount(), host::cng::LiveKeyCount(),
            host::fs::OpenFileCount(), host::kmdf::Live().objects,     host::ob::HandleCount()};
}

void ExpectSameHoldings(const Holdings& before, const std::string& where)
{
    SCOPED_TRACE(where);
    host::test::ExpectPoolOutstandingUnchanged(before.pool);
    Holdings now = Now();
    EXPECT_EQ(now.providers, before.providers) << "CNG providers";
    EXPECT_EQ(now.keys, before.keys) << "CNG keys";
    EXPECT_EQ(now.files, before.files) << "host files";
    EXPECT_EQ(now.objects, before.objects) << "framework objects";
    EXPECT_EQ(now.handles, before.handles) << "system handles";
}

// The status a failure injected at `point` must bring the client: the
// injected one, or the one the driver gives when a routine that hands back
// a pointer gives it nothing.
NTSTATUS InjectedOutcome(const Point& point)
{
    static const std::set<std::string> allocators = {"ExAllocatePoolWithTag", "IoBuildDeviceIoControlRequest"};
    return allocators.count(point.routine) ? STATUS_INSUFFICIENT_RESOURCES : kInjected;
}

// The same for a control request: a record the framework does not give is a
// record the request does not have; and the driver's name buffers are sized
// so that formatting a name into them cannot fail on the platform, so the
// driver does not look at the formatting's status, and a name cut short by
// an injected failure makes the call that uses it fail as an invalid name
// (the volume's open) or path (the link's deletion), or find nothing (a
// mount point's lookup).
bool IsControlOutcome(NTSTATUS status, const Point& point)
{
    if (point.routine == "WdfRequestRetrieveInputBuffer") {
        return status == STATUS_INVALID_PARAMETER;
    }
    if (point.routine.rfind("RtlStringC", 0) == 0) {
        return status == STATUS_OBJECT_NAME_INVALID || status == STATUS_OBJECT_PATH_SYNTAX_BAD ||
               status == STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return status == InjectedOutcome(point);
}

#define EXPECT_STATUS_AT(expected, actual, point)                             \
    EXPECT_EQ(static_cast<uint32_t>(actual), static_cast<uint32_t>(expected)) \
        << (point).Name() << ": got " << host::FormatStatus(actual) << ", wanted " << host::FormatStatus(expected)

class FaultSweep : public DiskTest {
protected:
    static constexpr uint64_t kDiskBytes = 8 * 4096;

    void MountDisk(bool encrypted)
    {
        key_ = TestKey(encrypted ? 1 : 0);
        MountOnE(image_, encrypted ? &key_ : nullptr);
        encrypted_ = encrypted;
    }

    // Writes `data` at `offset` and remembers it as acknowledged.
    void WriteAcknowledged(uint64_t offset, const std::vector<uint8_t>& data)
    {
        ASSERT_NT_SUCCESS(WriteDisk(offset, data).status);
        std::memcpy(content_.data() + offset, data.data(), data.size());
    }

    // The disk reads what was acknowledged, and the image file holds it, as
    // an independent encryption says it must.
    void ExpectDiskHoldsAcknowledged(const std::string& where)
    {
        std::vector<uint8_t> data;
        Reply reply = ReadDisk(0, &data, static_cast<ULONG>(kDiskBytes));
        ASSERT_NT_SUCCESS(reply.status) << where;
        EXPECT_TRUE(data == content_) << where << ": the disk reads other bytes than were acknowledged";
        std::vector<uint8_t> expected = encrypted_ ? ReferenceEncrypt(key_, 0, content_) : content_;
        EXPECT_TRUE(ReadHostFile(image_, 0, kDiskBytes) == expected) << where << ": the image file lost a write";
    }

    void SetUp() override
    {
        DiskTest::SetUp();
        image_ = MakeImage(kDiskBytes);
        content_.assign(kDiskBytes, 0);
    }

    Image image_;
    Key key_{};
    bool encrypted_ = false;
    std::vector<uint8_t> content_;
};

// Every failable call of a read, on a plain and an encrypted disk, over
// ranges that start and end inside blocks: the read fails with the status,
// reports no data, and the disk reads right afterwards.
TEST_F(FaultSweep, AReadFailingAtAnyCallFailsAloneAndLeavesTheDiskWhole)
{
    struct Row {
        const char* what;
        bool encrypted;
        uint64_t offset;
        ULONG length;
    } rows[] = {
        {"plain, two whole blocks", false, 4096, 8192},
        {"encrypted, two whole blocks", true, 4096, 8192},
        {"encrypted, inside blocks", true, 4096 + 512, 8192},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MountDisk(row.encrypted);
        WriteAcknowledged(0, Pattern(kDiskBytes, 3));
        Holdings before = Now();
        std::vector<uint8_t> data;
        std::vector<Point> points = RecordPoints(
            [&] { ASSERT_NT_SUCCESS(ReadDisk(row.offset, &data, row.length).status); });
        ASSERT_GE(points.size(), 4u);
        for (const Point& point : points) {
            host::fault::Reset();
            host::fault::FailOnCall(point.routine, point.occurrence, kInjected);
            Reply reply = ReadDisk(row.offset, &data, row.length);
            host::fault::Reset();
            // A read's first allocation is the dispatcher's bounce buffer, its
            // second the read path's span buffer, whose failure the read path
            // answers as an invalid request.
            bool span = point.routine == "ExAllocatePoolWithTag" && point.occurrence == 2;
            EXPECT_STATUS_AT(span ? STATUS_INVALID_DEVICE_REQUEST : InjectedOutcome(point), reply.status, point);
            EXPECT_EQ(reply.information, 0u) << point.Name() << ": a failed read reported data";
            ExpectSameHoldings(before, point.Name());
            ExpectDiskHoldsAcknowledged(point.Name());
        }
        UnmountE();
    }
}

// Every failable call of a write: the write fails with the status; each
// block it covers holds either what it held or what the write brought
// (never a torn block), the rest of the disk is untouched, and every write
// acknowledged before is still there, read back and in the image file.
TEST_F(FaultSweep, AWriteFailingAtAnyCallLosesNoAcknowledgedWrite)
{
    struct Row {
        const char* what;
        bool encrypted;
        uint64_t offset;
        size_t blocks;
    } rows[] = {
        {"plain, three blocks", false, 4096, 3},
        {"encrypted, three blocks", true, 4096, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MountDisk(row.encrypted);
        WriteAcknowledged(0, Pattern(kDiskBytes, 5));
        Holdings before = Now();
        size_t length = row.blocks * 4096;
        std::vector<Point> points = RecordPoints([&] { WriteAcknowledged(row.offset, Pattern(length, 7)); });
        ASSERT_GE(points.size(), 4u);
        uint8_t salt = 11;
        for (const Point& point : points) {
            std::vector<uint8_t> fresh = Pattern(length, salt++);
            host::fault::Reset();
            host::fault::FailOnCall(point.routine, point.occurrence, kInjected);
            Reply reply = WriteDisk(row.offset, fresh);
            host::fault::Reset();
            EXPECT_STATUS_AT(InjectedOutcome(point), reply.status, point);
            EXPECT_EQ(reply.information, 0u) << point.Name() << ": a failed write reported bytes written";
            std::vector<uint8_t> now;
            ASSERT_NT_SUCCESS(ReadDisk(row.offset, &now, static_cast<ULONG>(length)).status);
            for (size_t block = 0; block < row.blocks; block++) {
                const uint8_t* got = now.data() + block * 4096;
                bool old = std::memcmp(got, content_.data() + row.offset + block * 4096, 4096) == 0;
                bool brought = std::memcmp(got, fresh.data() + block * 4096, 4096) == 0;
                EXPECT_TRUE(old || brought) << point.Name() << ": block " << block << " is torn";
                if (brought) {
                    std::memcpy(content_.data() + row.offset + block * 4096, got, 4096);
                }
            }
            ExpectSameHoldings(before, point.Name());
            ExpectDiskHoldsAcknowledged(point.Name());
        }
        UnmountE();
    }
}

// Every failable call of each disk query: the status reaches the client,
// with no answer bytes, and the disk still answers and serves. A buffer the
// framework does not give is a buffer the request does not have: the query
// then answers exactly as it does when sent without that buffer.
TEST_F(FaultSweep, EveryDiskQueryFailingAtAnyCallFailsAlone)
{
    VERIFY_INFORMATION verify{};
    verify.Length = 4096;
    SET_PARTITION_INFORMATION partition{};
    struct Row {
        const char* what;
        ULONG code;
        const void* input;
        ULONG inputLength;
        ULONG outputLength;
    } rows[] = {
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, sizeof(DISK_GEOMETRY)},
        {"CD-ROM geometry", IOCTL_CDROM_GET_DRIVE_GEOMETRY, nullptr, 0, sizeof(DISK_GEOMETRY)},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, sizeof(GET_LENGTH_INFORMATION)},
        {"media types", IOCTL_STORAGE_GET_MEDIA_TYPES_EX, nullptr, 0, sizeof(GET_MEDIA_TYPES)},
        {"writable", IOCTL_DISK_IS_WRITABLE, nullptr, 0, 0},
        {"verify", IOCTL_DISK_VERIFY, &verify, sizeof(verify), 0},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, &partition, sizeof(partition), 0},
        {"check verify (disk)", IOCTL_DISK_CHECK_VERIFY, nullptr, 0, 0},
        {"check verify (CD-ROM)", IOCTL_CDROM_CHECK_VERIFY, nullptr, 0, 0},
        {"check verify (storage)", IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0, 0},
        {"check verify 2 (storage)", IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, 0},
        {"media removal (disk)", IOCTL_DISK_MEDIA_REMOVAL, nullptr, 0, 0},
        {"media removal (CD-ROM)", IOCTL_CDROM_MEDIA_REMOVAL, nullptr, 0, 0},
        {"media removal (storage)", IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0, 0},
    };
    MountDisk(true);
    WriteAcknowledged(0, Pattern(kDiskBytes, 9));
    Holdings before = Now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> output(std::max<ULONG>(row.outputLength, 1), 0xCC);
        std::vector<Point> points = RecordPoints([&] {
            ASSERT_NT_SUCCESS(Query(row.code, row.input, row.inputLength, output.data(), row.outputLength).status);
        });
        ASSERT_GE(points.size(), 1u);
        for (const Point& point : points) {
            host::fault::Reset();
            host::fault::FailOnCall(point.routine, point.occurrence, kInjected);
            Reply reply = Query(row.code, row.input, row.inputLength, output.data(), row.outputLength);
            host::fault::Reset();
            Reply expected{InjectedOutcome(point), 0};
            if (point.routine == "WdfRequestRetrieveOutputBuffer") {
                expected = Query(row.code, row.input, row.inputLength, nullptr, 0);
            } else if (point.routine == "WdfRequestRetrieveInputBuffer") {
                expected = Query(row.code, nullptr, 0, output.data(), row.outputLength);
            }
            EXPECT_STATUS_AT(expected.status, reply.status, point);
            EXPECT_EQ(reply.information, expected.information) << point.Name() << ": the count";
            ExpectSameHoldings(before, point.Name());
            EXPECT_NT_SUCCESS(Query(row.code, row.input, row.inputLength, output.data(), row.outputLength).status)
                << point.Name() << ": the disk stopped answering";
        }
    }
    ExpectDiskHoldsAcknowledged("after the queries");
}

// Every failable call of an unmount of a disk nobody holds. Either the
// unmount succeeds (a failed lock attempt is retried) and the disk is gone
// with everything it held, or it fails with the status and the disk is
// still mounted, opens, reads what was acknowledged and unmounts later.
TEST_F(FaultSweep, AnIdleUnmountFailingAtAnyCallLeavesTheDiskWholeOrGone)
{
    Holdings unmounted = Now();
    auto mountIdle = [&] {
        MountDisk(true);
        system_->Close(disk_);
        disk_ = 0;
    };
    MountDisk(true);
    WriteAcknowledged(0, Pattern(kDiskBytes, 13));
    system_->Close(disk_);
    disk_ = 0;
    std::vector<Point> points = RecordPoints([&] { ASSERT_NT_SUCCESS(UnmountDrive(u'E')); });
    mounted_ = false;
    ASSERT_GE(points.size(), 10u);
    size_t failed = 0;
    for (const Point& point : points) {
        mountIdle();
        host::fault::Reset();
        host::fault::FailOnCall(point.routine, point.occurrence, kInjected);
        NTSTATUS status = UnmountDrive(u'E');
        host::fault::Reset();
        std::u16string target;
        if (NT_SUCCESS(status)) {
            mounted_ = false;
            EXPECT_FALSE(NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target)))
                << point.Name() << ": the link outlived a successful unmount";
            ExpectSameHoldings(unmounted, point.Name() + ", unmounted");
            continue;
        }
        failed++;
        EXPECT_TRUE(IsControlOutcome(status, point)) << point.Name() << ": got " << host::FormatStatus(status);
        EXPECT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\DosDevices\\E:", &target))
            << point.Name() << ": a failed unmount took the link";
        ASSERT_NT_SUCCESS(OpenDisk(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, &disk_)) << point.Name();
        ExpectDiskHoldsAcknowledged(point.Name());
        UnmountE();
        ExpectSameHoldings(unmounted, point.Name() + ", unmounted afterwards");
    }
    EXPECT_GE(failed, 5u) << "the sweep made hardly any unmount fail";
}

// Every failable call of an unmount of a disk whose volume a client holds
// open: the lock is refused on each of its 200 attempts, so the calls of the
// first two attempts, of the last one and of everything around the loop are
// swept. The unmount fails, with the busy status or with the injected one
// where it ended the unmount first; the holder's handle still reads and
// writes, and nothing more is held than before.
TEST_F(FaultSweep, ABusyUnmountFailingAtAnyCallLeavesTheDiskServingItsHolder)
{
    MountDisk(true);
    WriteAcknowledged(0, Pattern(kDiskBytes, 17));
    Holdings before = Now();
    NTSTATUS busy = STATUS_SUCCESS;
    std::vector<Point> recorded = RecordPoints([&] { busy = UnmountDrive(u'E'); });
    ASSERT_FALSE(NT_SUCCESS(busy));
    std::map<std::string, unsigned> last;
    for (const Point& point : recorded) {
        last[point.routine] = point.occurrence;
    }
    std::vector<Point> points;
    for (const Point& point : recorded) {
        if (point.occurrence <= 2 || point.occurrence == last[point.routine]) {
            points.push_back(point);
        }
    }
    ASSERT_GE(points.size(), 6u);
    for (const Point& point : points) {
        host::fault::Reset();
        host::fault::FailOnCall(point.routine, point.occurrence, kInjected);
        NTSTATUS status = UnmountDrive(u'E');
        host::fault::Reset();
        EXPECT_TRUE(status == busy || IsControlOutcome(status, point))
            << point.Name() << ": got " << host::FormatStatus(status);
        ExpectSameHoldings(before, point.Name());
        WriteAcknowledged(4096, Pattern(4096, point.occurrence));
        ExpectDiskHoldsAcknowledged(point.Name());
    }
}

// The order a delay changes: the holder lets go of the volume while the
// unmount is in its retries (after its third lock attempt, which the test
// watches for), so a later attempt locks and the unmount succeeds, taking
// the disk and everything it held, and the write acknowledged before it is
// in the image. Platform time runs at its own pace here, so the 200
// attempts span 20 s and the holder's close lands well inside them.
class FaultSweepAtPlatformPace : public FaultSweep {
protected:
    double ClockSpeedup() const override { return 1.0; }
};

TEST_F(FaultSweepAtPlatformPace, AHolderThatLetsGoDuringTheRetriesLetsTheUnmountSucceed)
{
    Holdings unmounted = Now();
    MountDisk(true);
    WriteAcknowledged(0, Pattern(kDiskBytes, 19));
    std::vector<uint8_t> expected = ReferenceEncrypt(key_, 0, content_);
    unsigned attemptsBefore = host::fault::CallCount("IoBuildDeviceIoControlRequest");
    std::thread holder([&] {
        // A readiness wait on the driver's own progress, not a timing guess.
        while (host::fault::CallCount("IoBuildDeviceIoControlRequest") < attemptsBefore + 3) {
            std::this_thread::yield();
        }
        EXPECT_NT_SUCCESS(system_->Close(disk_));
    });
    NTSTATUS status = UnmountDrive(u'E');
    holder.join();
    disk_ = 0;
    ASSERT_NT_SUCCESS(status);
    mounted_ = false;
    unsigned attempts = host::fault::CallCount("IoBuildDeviceIoControlRequest") - attemptsBefore;
    EXPECT_GE(attempts, 4u) << "the unmount did not wait for the holder";
    EXPECT_LT(attempts, 200u + 2u);
    ExpectSameHoldings(unmounted, "after the unmount");
    EXPECT_TRUE(ReadHostFile(image_, 0, kDiskBytes) == expected) << "the image lost the acknowledged write";
}

}  // namespace
}  // namespace marovel::test
