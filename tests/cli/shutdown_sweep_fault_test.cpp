// The daemon's shutdown sweep under faults: the platform calls of a real
// sweep over a drive-letter disk and a named volume are recorded, then each
// call that can fail is failed in turn. Every disk the sweep reports as
// unmounted is gone; every disk it reports as failed is still listed and
// still reads; a second sweep then unmounts what is left; and the host
// holds nothing more than before the disks were mounted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cli/backend/in_process_host.h"
#include "cli/daemon/shutdown_sweep.h"
#include "cli/serving/served_client.h"
#include "control/marovel_public.h"
#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/kmdf/kmdf_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/status_names.h"
#include "host/rtl/utf16.h"
#include "host/test_control.h"
#include "tests/support/pool_leak_check.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

constexpr NTSTATUS kInjected = STATUS_IO_DEVICE_ERROR;

// The status an unmount must report for a failure injected into `routine`:
// the injected one; the driver's own for an allocation that gave nothing, a
// record the framework did not give, or a name cut short by a string
// routine that cannot fail on the platform for the driver's sized buffers
// (the name then is invalid, or names nothing).
bool AsMapped(NTSTATUS status, const std::string& routine)
{
    if (routine == "ExAllocatePoolWithTag" || routine == "IoBuildDeviceIoControlRequest") {
        return status == STATUS_INSUFFICIENT_RESOURCES;
    }
    if (routine == "WdfRequestRetrieveInputBuffer") {
        return status == STATUS_INVALID_PARAMETER;
    }
    if (routine.rfind("RtlStringC", 0) == 0) {
        return status == STATUS_OBJECT_NAME_INVALID || status == STATUS_OBJECT_PATH_SYNTAX_BAD ||
               status == STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return status == kInjected;
}

class ShutdownSweepFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::fault::Reset();
        char pattern[] = "/tmp/marovel-sweep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (const char* name : {"drive.img", "volume.img"}) {
            std::ofstream(folder_ + "/" + name, std::ios::binary) << std::string(65536, 'm');
        }
        host_ = std::make_unique<backend::InProcessHost>(1000.0);
        ASSERT_TRUE(host_->DriverLoaded());
    }
    void TearDown() override
    {
        host::fault::Reset();
        host_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::u16string NtPath(const std::string& name) const
    {
        std::u16string path = u"\\??\\C:";
        for (char16_t c : host::FromUtf8(folder_ + "/" + name)) {
            path.push_back(c == u'/' ? u'\\' : c);
        }
        return path;
    }

    // Mounts the drive-letter disk on P: and the volume "sweep", as an
    // administrator whose connection then ends (so no handle holds them).
    // The administrator has the running uid, whose images these are: an
    // ordinary developer's process cannot open them as root.
    void MountBoth()
    {
        serving::ServedClient admin(host_->hub(), host::security::Administrator(geteuid(), getegid(), {}, "admin"),
                                    serving::PeerInfo{static_cast<uint32_t>(getpid()), geteuid(), getegid(), "admin"});
        host::client::Handle control = 0;
        ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control, 3));
        MAROVEL_DRIVE_MOUNT_REQUEST drive{};
        drive.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
        drive.DriveLetter = u'P';
        std::u16string path = NtPath("drive.img");
        std::memcpy(drive.ImagePath, path.data(), path.size() * sizeof(char16_t));
        ULONG_PTR information = 0;
        ASSERT_NT_SUCCESS(
            admin.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_DRIVE, &drive, sizeof(drive), nullptr, 0, &information));
        union {
            MAROVEL_VOLUME_MOUNT_REQUEST request;
            WCHAR text[MAROVEL_PATH_CHARS];
        } volume{};
        volume.request.Size = MAROVEL_VOLUME_MOUNT_EXTENDED_SIZE;
        path = NtPath("volume.img");
        std::memcpy(volume.request.ImagePath, path.data(), path.size() * sizeof(char16_t));
        std::memcpy(volume.request.Name, u"sweep", 5 * sizeof(char16_t));
        ASSERT_NT_SUCCESS(admin.DeviceIoControl(control, IOCTL_MAROVEL_MOUNT_VOLUME, &volume, sizeof(volume.request),
                                                &volume, sizeof(volume), &information));
    }

    std::set<std::string> Listed()
    {
        serving::ServedClient system(host_->hub(), host::security::System(),
                                     serving::PeerInfo{static_cast<uint32_t>(getpid()), 0, 0, "SYSTEM"});
        std::set<std::string> points;
        for (const protocol::MountRecord& mount : system.ListMounts()) {
            points.insert(mount.mountPoint);
        }
        return points;
    }

    // The disk behind a mount point opens and reads.
    NTSTATUS ReadsThrough(const std::string& mountPoint)
    {
        serving::ServedClient system(host_->hub(), host::security::System(),
                                     serving::PeerInfo{static_cast<uint32_t>(getpid()), 0, 0, "SYSTEM"});
        std::u16string path = host::FromUtf8(mountPoint);
        if (!path.empty() && path.back() == u'\\') {
            path.pop_back();
        }
        host::client::Handle disk = 0;
        NTSTATUS status = system.Open(path, GENERIC_READ, &disk, 3);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::vector<uint8_t> data(4096);
        ULONG_PTR information = 0;
        status = system.Read(disk, 0, data.data(), 4096, &information);
        system.Close(disk);
        if (NT_SUCCESS(status) && data != std::vector<uint8_t>(4096, 'm')) {
            status = STATUS_UNSUCCESSFUL;  // it reads, but not the image
        }
        return status;
    }

    std::string folder_;
    std::unique_ptr<backend::InProcessHost> host_;
};

TEST_F(ShutdownSweepFaults, EachDiskIsEitherGoneOrStillServingAndASecondSweepEndsIt)
{
    std::map<std::string, host::pool::TagUsage> poolBefore = host::pool::Outstanding();
    size_t filesBefore = host::fs::OpenFileCount(), objectsBefore = host::kmdf::Live().objects;
    size_t handlesBefore = host::ob::HandleCount();

    ASSERT_NO_FATAL_FAILURE(MountBoth());
    ASSERT_EQ(Listed().size(), 2u);
    host::fault::StartRecording();
    for (const daemon::SweepOutcome& outcome : daemon::UnmountEverything(host_->hub())) {
        ASSERT_NT_SUCCESS(outcome.status) << outcome.mountPoint;
    }
    std::vector<std::string> calls = host::fault::StopRecording();
    ASSERT_TRUE(Listed().empty());

    // Closing a handle and destroying a key or provider cannot fail on the
    // platform for what the driver holds.
    static const std::set<std::string> releases = {"ZwClose", "BCryptDestroyKey", "BCryptCloseAlgorithmProvider"};
    std::map<std::string, unsigned> seen;
    size_t swept = 0, failures = 0;
    for (const std::string& call : calls) {
        unsigned occurrence = ++seen[call];
        if (!host::fault::CanFail(call) || releases.count(call)) {
            continue;
        }
        std::string where = call + " #" + std::to_string(occurrence);
        SCOPED_TRACE(where);
        ASSERT_NO_FATAL_FAILURE(MountBoth());
        host::fault::Reset();
        host::fault::FailOnCall(call, occurrence, kInjected);
        std::vector<daemon::SweepOutcome> outcomes = daemon::UnmountEverything(host_->hub());
        host::fault::Reset();
        std::set<std::string> listed = Listed();
        EXPECT_EQ(outcomes.size(), 2u);
        for (const daemon::SweepOutcome& outcome : outcomes) {
            if (NT_SUCCESS(outcome.status)) {
                EXPECT_EQ(listed.count(outcome.mountPoint), 0u) << outcome.mountPoint << " reported gone, still listed";
                continue;
            }
            failures++;
            EXPECT_TRUE(AsMapped(outcome.status, call))
                << outcome.mountPoint << ": " << host::FormatStatus(outcome.status);
            EXPECT_EQ(listed.count(outcome.mountPoint), 1u) << outcome.mountPoint << " failed, yet is gone";
            EXPECT_NT_SUCCESS(ReadsThrough(outcome.mountPoint)) << outcome.mountPoint << " failed and stopped serving";
        }
        for (const daemon::SweepOutcome& outcome : daemon::UnmountEverything(host_->hub())) {
            EXPECT_NT_SUCCESS(outcome.status) << outcome.mountPoint << ": the second sweep";
        }
        EXPECT_TRUE(Listed().empty());
        host::test::ExpectPoolOutstandingUnchanged(poolBefore);
        EXPECT_EQ(host::fs::OpenFileCount(), filesBefore);
        EXPECT_EQ(host::kmdf::Live().objects, objectsBefore);
        EXPECT_EQ(host::ob::HandleCount(), handlesBefore);
        EXPECT_EQ(host::cng::LiveKeyCount(), 0u);
        swept++;
    }
    EXPECT_GE(swept, 20u);
    EXPECT_GE(failures, 10u) << "the faults hardly ever failed an unmount";
}

}  // namespace
}  // namespace marovel::test
