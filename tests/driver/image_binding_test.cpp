// Binding an image to a new disk: its size, how the file is shared, which
// files can be mounted and with whose rights, and what a failed bind leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_routines.h"
#include "disk_ioctl.h"
#include "host/cng/cng_accounting.h"
#include "host/fs/fs_accounting.h"
#include "host/fs/host_fd.h"
#include "host/ob/namespace_query.h"
#include "tests/driver/disk_test_support.h"

namespace marovel::test {
namespace {

// Works out a disk's length from the file size, data offset and asked length, first by calling
// SizeDisk directly and then through whole mounts. The mount tests share one course: make an
// image, send the request, compare the status, then ask the host's counters and object namespace
// what is left behind. Device numbers carry over from one mount attempt to the next within a test,
// so the expected device names depend on how many attempts came before.
TEST(DiskSizing, TakesTheExplicitLengthOrTheRestOfTheFileAndRefusesWhatPassesTheEnd)
{
    // A length of zero takes the rest of the file: 65536 - 4096 = 61440. An offset equal to the
    // file size gives an empty disk and succeeds. The two rows near 2^64 guard against a sum that
    // wraps: 0xFFFFFFFFFFFFF000 + 0x2000 is 0x1000 in 64 bits, which would seem to fit.
    struct Case {
        LONGLONG endOfFile;
        ULONGLONG dataOffset;
        ULONGLONG length;
        NTSTATUS status;
        LONGLONG diskLength;
    } cases[] = {
        {65536, 0, 0, STATUS_SUCCESS, 65536},
        {65536, 4096, 0, STATUS_SUCCESS, 61440},
        {8192, 8192, 0, STATUS_SUCCESS, 0},
        {65536, 4096, 61440, STATUS_SUCCESS, 61440},
        {65536, 4096, 61441, STATUS_INVALID_PARAMETER, 0},
        {65536, 4096, 4096, STATUS_SUCCESS, 4096},
        {65536, 69632, 0, STATUS_INVALID_PARAMETER, 0},
        {65536, 69632, 4096, STATUS_INVALID_PARAMETER, 0},
        {65536, 0xFFFFFFFFFFFFF000ull, 0x2000, STATUS_INVALID_PARAMETER, 0},
        {65536, 4096, 0xFFFFFFFFFFFFF000ull, STATUS_INVALID_PARAMETER, 0},
        {10000, 0, 0, STATUS_SUCCESS, 10000},
    };
    for (const Case& c : cases) {
        // No row expects -1, so a success that leaves the output unset is caught even where the
        // right length is zero.
        LONGLONG diskLength = -1;
        NTSTATUS status = SizeDisk(c.endOfFile, c.dataOffset, c.length, &diskLength);
        EXPECT_NT_STATUS(c.status, status) << c.endOfFile << " " << c.dataOffset << " " << c.length;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(diskLength, c.diskLength);
        }
    }
}

using ImageBinding = DiskTest;

// The open flags of this process's descriptors on `path`, as the kernel
// reports them in /proc/self/fdinfo: what the host really opened, whatever
// it recorded. (The driver's open is one descriptor and the duplicate that
// holds its share lock, one open file description with one set of flags.)
std::vector<long> KernelOpenFlagsOn(const std::filesystem::path& path)
{
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != path) {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string field;
        while (info >> field) {
            if (field == "flags:") {
                std::string octal;
                info >> octal;
                found.push_back(std::stol(octal, nullptr, 8));
                break;
            }
        }
    }
    return found;
}

// The cache mode is the mount's: a mount request whose token carries the
// attribute opens its image in that mode, one without it gets the host's
// default, and each image keeps its mode until its close (whose fdatasync
// only writeback needs), whatever the default is by then.
TEST_F(ImageBinding, EachMountKeepsTheCacheModeItsRequestCarriedUntilItsClose)
{
    struct Case {
        const char* name;
        char16_t letter;
        std::optional<host::client::CacheMode> mode;  // nothing: the host's default (none here)
        bool direct;
        bool syncedAtClose;
    };
    const Case cases[] = {
        {"writeback.img", u'E', host::client::CacheMode::Writeback, false, true},
        {"none.img", u'F', host::client::CacheMode::None, true, false},
        {"default.img", u'G', std::nullopt, true, false},
    };
    struct DefaultBack {
        ~DefaultBack() { host::fs::SetCacheMode(host::fs::CacheMode::None); }
    } defaultBack;
    std::vector<Image> images;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        images.push_back(MakeImage(65536, c.name));
        MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(c.letter, images.back().ntPath);
        ULONG_PTR information = 0;
        NTSTATUS status = c.mode ? system_->DeviceIoControl(systemControl_, IOCTL_MAROVEL_MOUNT_DRIVE, &request,
                                                            sizeof(request), nullptr, 0, &information, *c.mode)
                                 : system_->DeviceIoControl(systemControl_, IOCTL_MAROVEL_MOUNT_DRIVE, &request,
                                                            sizeof(request), nullptr, 0, &information);
        ASSERT_NT_SUCCESS(status);
        std::vector<long> flags = KernelOpenFlagsOn(images.back().hostPath);
        ASSERT_FALSE(flags.empty()) << "no descriptor on the image";
        for (long f : flags) {
            EXPECT_EQ(c.direct, (f & O_DIRECT) != 0);
        }
    }
    // A later default reaches no image already open.
    host::fs::SetCacheMode(host::fs::CacheMode::Writeback);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (long f : KernelOpenFlagsOn(images[i].hostPath)) {
            EXPECT_EQ(cases[i].direct, (f & O_DIRECT) != 0);
        }
        const std::size_t syncs = host::fs::DataSyncCount(images[i].hostPath.string());
        ASSERT_NT_SUCCESS(UnmountDrive(cases[i].letter));
        EXPECT_TRUE(KernelOpenFlagsOn(images[i].hostPath).empty());
        EXPECT_EQ(cases[i].syncedAtClose ? syncs + 1 : syncs, host::fs::DataSyncCount(images[i].hostPath.string()));
    }
}

TEST_F(ImageBinding, SizesTheDiskFromTheDataWindow)
{
    // The window is shorter than the 61440 bytes after the offset, so 8192 can only come from the
    // asked length.
    Image image = MakeImage(65536);
    MountOnE(image, nullptr, 0, 4096, 8192);
    GET_LENGTH_INFORMATION length;
    ASSERT_NT_SUCCESS(Query(IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)).status);
    EXPECT_EQ(length.Length.QuadPart, 8192);
}

TEST_F(ImageBinding, AFailedBindLeavesNoFileCipherOrDevice)
{
    Key key = TestKey();
    Image image = MakeImage(65536);
    struct Case {
        const char* what;
        std::u16string path;
        uint64_t dataOffset;
        uint64_t length;
        NTSTATUS status;
    } cases[] = {
        {"length past the end", image.ntPath, 4096, 65536, STATUS_INVALID_PARAMETER},
        {"offset past the end", image.ntPath, 69632, 0, STATUS_INVALID_PARAMETER},
        {"missing file", NtPathOf(folder_ / "missing.img"), 0, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing folder", NtPathOf(folder_ / "no" / "disk.img"), 0, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a directory", NtPathOf(folder_), 0, 0, STATUS_FILE_IS_A_DIRECTORY},
    };
    for (const Case& c : cases) {
        // Every request carries the key, so the provider and key counts below also cover binds
        // that fail with a cipher asked for.
        EXPECT_NT_STATUS(c.status, MountDrive(DriveMountRequest(u'E', c.path, 0, c.dataOffset, c.length, &key)))
            << c.what;
        // These are absolute counts, not differences: nothing else may hold a host file or a
        // cipher while the loop runs.
        EXPECT_EQ(host::fs::OpenFileCount(), 0u) << c.what;
        EXPECT_EQ(host::cng::LiveProviderCount(), 0u) << c.what;
        EXPECT_EQ(host::cng::LiveKeyCount(), 0u) << c.what;
        EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0")) << c.what;
    }
    // Each failed mount used up its number; the image is still free to mount.
    EXPECT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', image.ntPath)));
    mounted_ = true;
    // The five failures took numbers 0 to 4.
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\MarovelDiskVolume5"));
}

TEST_F(ImageBinding, SharesAnImageBetweenReadersOnlyAndGivesAWriterItAlone)
{
    Image image = MakeImage(65536);
    MountOnE(image);
    // A second read-write mount, and a read-only one, find the file taken.
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, MountDrive(DriveMountRequest(u'F', image.ntPath)));
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION,
                     MountDrive(DriveMountRequest(u'F', image.ntPath, MAROVEL_MOUNT_READ_ONLY)));
    // The writer has to go first, or the two volume mounts below would be refused as well.
    UnmountE();

    std::u16string first, second;
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &first));
    ASSERT_NT_SUCCESS(MountVolume(VolumeMountRequest(image.ntPath), &second));
    // The reverse order is refused too: readers already there keep a writer out.
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, MountDrive(DriveMountRequest(u'F', image.ntPath)));
    EXPECT_NT_SUCCESS(UnmountVolume(first));
    EXPECT_NT_SUCCESS(UnmountVolume(second));
}

TEST_F(ImageBinding, OpensTheImageWithTheRightsOfTheClientThatAskedForTheMount)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    Image secret = MakeImage(65536, "secret.img");
    // The modes decide the outcome for the ordinary user: 0600 refuses even a read-only mount, and
    // 0644 refuses only the read-write one.
    chmod(secret.hostPath.c_str(), 0600);  // root's alone
    Image shared = MakeImage(65536, "shared.img");
    chmod(shared.hostPath.c_str(), 0644);  // everyone may read

    // Sends on the user's own process and control handle, so the mount is asked for by that user
    // and not by the test.
    auto userMount = [&](const MAROVEL_DRIVE_MOUNT_REQUEST& request) {
        return Control(*user_, userControl_, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
    };
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, userMount(DriveMountRequest(u'E', secret.ntPath, MAROVEL_MOUNT_READ_ONLY)));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, userMount(DriveMountRequest(u'E', shared.ntPath)));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume0"));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\MarovelDiskVolume1"));

    // Read-only is what this user may have of the shared image.
    MAROVEL_DRIVE_MOUNT_REQUEST request = DriveMountRequest(u'E', shared.ntPath, MAROVEL_MOUNT_READ_ONLY);
    ASSERT_NT_SUCCESS(userMount(request));
    MAROVEL_DRIVE_UNMOUNT_REQUEST unmount = DriveUnmountRequest(u'E');
    EXPECT_NT_SUCCESS(Control(*user_, userControl_, IOCTL_MAROVEL_UNMOUNT_DRIVE, &unmount, sizeof(unmount)).status);

    // The system itself still opens what it may.
    EXPECT_NT_SUCCESS(MountDrive(DriveMountRequest(u'E', secret.ntPath)));
    mounted_ = true;
}

}  // namespace
}  // namespace marovel::test
