// A client can never stop the host: every object a client can open, sent
// every kind of request, as an ordinary user and as an administrator, gets a
// status, and the mounts of things that are not image files (FIFOs, sockets,
// character devices, the host drive itself) are refused without blocking the
// control device and leave nothing open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <sstream>

#include "disk_ioctl.h"
#include "host/fs/fs_accounting.h"
#include "host/ob/namespace_query.h"
#include "host/rtl/status_names.h"
#include "host/rtl/utf16.h"
#include "tests/driver/driver_fixture.h"
#include "zw.h"

namespace marovel::test {
namespace {

enum Column { kCreate, kRead, kWrite, kDeviceControl, kNeitherControl, kFsControl, kQuery, kSet, kClose, kColumns };
const char* const kColumnNames[kColumns] = {"create",     "read",  "write", "device control", "neither-I/O control",
                                            "fs control", "query", "set",   "close"};
using Cells = std::array<NTSTATUS, kColumns>;

// A cell whose request was not sent, because the open failed.
constexpr NTSTATUS kUnsent = static_cast<NTSTATUS>(0xFFFFFFFFu);

constexpr NTSTATUS OK = STATUS_SUCCESS;
constexpr NTSTATUS DENIED = STATUS_ACCESS_DENIED;
constexpr NTSTATUS INVALID = STATUS_INVALID_DEVICE_REQUEST;
constexpr NTSTATUS PARAMETER = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS UNSUPPORTED = STATUS_NOT_SUPPORTED;
constexpr NTSTATUS NOT_A_FILE = STATUS_OBJECT_TYPE_MISMATCH;
constexpr NTSTATUS FOLDER = STATUS_FILE_IS_A_DIRECTORY;
constexpr NTSTATUS __ = kUnsent;

std::string Describe(NTSTATUS status)
{
    if (status == kUnsent) {
        return "-";
    }
    const char* name = host::StatusName(status);
    if (name != nullptr) {
        return name;
    }
    std::ostringstream hex;
    hex << "0x" << std::hex << static_cast<uint32_t>(status);
    return hex.str();
}

class HostileClient : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as an ordinary user";
        }
        hostFile_ = folder_ / "file.bin";
        MakeImage(4096, "file.bin", 0x5A);
        hostFolder_ = folder_ / "folder";
        ASSERT_EQ(0, mkdir(hostFolder_.c_str(), 0777));
        ASSERT_EQ(0, chmod(hostFolder_.c_str(), 0777));
        fifo_ = folder_ / "fifo";
        ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0666));
        ASSERT_EQ(0, chmod(fifo_.c_str(), 0666));
        socket_ = folder_ / "socket";
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        close(fd);
        ASSERT_EQ(0, chmod(socket_.c_str(), 0666));
        ASSERT_EQ(0, symlink(fifo_.c_str(), (folder_ / "to-fifo").c_str()));
    }

    // Opens `path` as `client` with `access` and sends one request of every
    // kind on the handle, then closes it.
    static Cells Exercise(Process& client, const std::u16string& path, ACCESS_MASK access)
    {
        Cells cells;
        cells.fill(kUnsent);
        Handle handle = 0;
        cells[kCreate] = client.Open(path, access, &handle);
        if (!NT_SUCCESS(cells[kCreate])) {
            return cells;
        }
        alignas(4096) static uint8_t buffer[4096];
        std::memset(buffer, 0, sizeof(buffer));
        ULONG_PTR count = 0;
        cells[kRead] = client.Read(handle, 0, buffer, sizeof(buffer), &count);
        // Writes back what was read, so the objects keep their bytes.
        cells[kWrite] = client.Write(handle, 0, buffer, sizeof(buffer), &count);
        // A code that asks for no access reaches the target on any handle.
        cells[kDeviceControl] = client.DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buffer,
                                                       sizeof(buffer), &count);
        // Neither buffered nor direct: the target gets the client's own
        // pointers, with lengths that do not match them.
        cells[kNeitherControl] = client.DeviceIoControl(handle,
                                                        CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_NEITHER,
                                                                 FILE_ANY_ACCESS),
                                                        buffer, 16, buffer, sizeof(buffer), &count);
        // The handle's close ends the lock if it is granted.
        cells[kFsControl] = client.FileSystemControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &count);
        FILE_STANDARD_INFORMATION standard{};
        cells[kQuery] = client.QueryInformation(handle, &standard, sizeof(standard), FileStandardInformation, &count);
        // The host file's own size, so a granted set changes nothing.
        FILE_END_OF_FILE_INFORMATION end{};
        end.EndOfFile.QuadPart = 4096;
        cells[kSet] = client.SetInformation(handle, &end, sizeof(end), FileEndOfFileInformation);
        cells[kClose] = client.Close(handle);
        return cells;
    }

    NTSTATUS MountAs(Process& client, Handle control, const MAROVEL_DRIVE_MOUNT_REQUEST& request)
    {
        return Control(client, control, IOCTL_MAROVEL_MOUNT_DRIVE, &request, sizeof(request)).status;
    }

    std::filesystem::path hostFile_, hostFolder_, fifo_, socket_;
};

TEST_F(HostileClient, EveryRequestOnEveryObjectAClientCanOpenGetsAStatus)
{
    struct Object {
        const char* name;
        std::u16string path;
    };
    const Object objects[] = {
        {"control device", u"\\\\.\\Marovel"},        {"disk", u"\\\\.\\Q:"},
        {"volume", u"\\??\\MarovelDisk_hostile"},     {"host file", NtPathOf(hostFile_)},
        {"host folder", NtPathOf(hostFolder_)},       {"host drive", u"\\??\\C:"},
        {"host drive's root", u"\\??\\C:\\"},         {"FIFO", NtPathOf(fifo_)},
        {"character device", u"\\??\\C:\\dev\\null"},
    };
    constexpr size_t kObjects = std::size(objects);
    // Per object: the handle opened with no access of its own (the client
    // adds SYNCHRONIZE and FILE_READ_ATTRIBUTES, as CreateFile does), then
    // with read and write access.
    using Expected = std::array<Cells, kObjects * 2>;
    const Expected forUser = {{
        // create  read     write    ioctl    neither  fsctl    query    set      close
        {OK, DENIED, DENIED, UNSUPPORTED, UNSUPPORTED, INVALID, INVALID, DENIED, OK},  // control device
        {OK, INVALID, INVALID, UNSUPPORTED, UNSUPPORTED, INVALID, INVALID, INVALID, OK},
        {OK, DENIED, DENIED, OK, INVALID, OK, INVALID, DENIED, OK},  // disk
        {OK, OK, OK, OK, INVALID, OK, INVALID, INVALID, OK},
        {OK, DENIED, DENIED, OK, INVALID, OK, INVALID, DENIED, OK},  // volume (read-only)
        {OK, OK, DENIED, OK, INVALID, OK, INVALID, INVALID, OK},
        {OK, DENIED, DENIED, INVALID, INVALID, INVALID, OK, DENIED, OK},  // host file
        {OK, OK, OK, INVALID, INVALID, INVALID, OK, OK, OK},
        {OK, DENIED, DENIED, INVALID, INVALID, INVALID, OK, DENIED, OK},  // host folder
        {OK, INVALID, INVALID, INVALID, INVALID, INVALID, OK, PARAMETER, OK},
        {OK, DENIED, DENIED, INVALID, INVALID, INVALID, INVALID, DENIED, OK},  // host drive
        {OK, INVALID, INVALID, INVALID, INVALID, INVALID, INVALID, INVALID, OK},
        {OK, DENIED, DENIED, INVALID, INVALID, INVALID, OK, DENIED, OK},  // host drive's root
        {OK, INVALID, INVALID, INVALID, INVALID, INVALID, OK, PARAMETER, OK},
        {NOT_A_FILE, __, __, __, __, __, __, __, __},  // FIFO
        {NOT_A_FILE, __, __, __, __, __, __, __, __},
        {NOT_A_FILE, __, __, __, __, __, __, __, __},  // character device
        {NOT_A_FILE, __, __, __, __, __, __, __, __},
    }};
    // The disks are the client's own and the host's objects are open to
    // everyone, so an administrator gets the same answers; what differs is
    // that every one of them is still a status.
    const Expected forAdministrator = forUser;

    struct Who {
        const char* name;
        Process* client;
        const Expected& expected;
    };
    Process admin(Admin());
    const Who identities[] = {{"ordinary user", user_.get(), forUser}, {"administrator", &admin, forAdministrator}};
    const Image diskImage = MakeImage(65536, "disk.img");
    const Image volumeImage = MakeImage(65536, "volume.img");
    for (const Who& who : identities) {
        SCOPED_TRACE(who.name);
        Handle control = 0;
        ASSERT_NT_SUCCESS(who.client->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
        ASSERT_NT_SUCCESS(MountAs(*who.client, control, DriveMountRequest(u'Q', diskImage.ntPath)));
        MAROVEL_VOLUME_MOUNT_REQUEST volume = VolumeMountRequest(volumeImage.ntPath, 0, 0, nullptr, u"hostile");
        uint8_t reply[sizeof(volume)];
        std::memcpy(reply, &volume, sizeof(volume));
        ASSERT_NT_SUCCESS(
            Control(*who.client, control, IOCTL_MAROVEL_MOUNT_VOLUME, reply, sizeof(volume), reply, sizeof(reply))
                .status);
        const size_t filesBefore = host::fs::OpenFileCount();
        const size_t handlesBefore = host::ob::HandleCount();

        std::ostringstream differences;
        for (size_t i = 0; i < kObjects * 2; ++i) {
            const Object& object = objects[i / 2];
            const ACCESS_MASK access = i % 2 == 0 ? 0 : GENERIC_READ | GENERIC_WRITE;
            const Cells actual = Exercise(*who.client, object.path, access);
            for (int column = 0; column < kColumns; ++column) {
                if (actual[column] != who.expected[i][column]) {
                    differences << "  " << object.name << (access == 0 ? " (no access)" : " (read and write)") << ", "
                                << kColumnNames[column] << ": got " << Describe(actual[column]) << ", want "
                                << Describe(who.expected[i][column]) << "\n";
                }
            }
        }
        EXPECT_EQ("", differences.str());
        EXPECT_EQ(filesBefore, host::fs::OpenFileCount()) << "a request left a host file open";
        EXPECT_EQ(handlesBefore, host::ob::HandleCount()) << "a request left a system handle open";

        // The host still runs: the control device answers, the disk reads,
        // and the host file kept its bytes.
        ULONG version = 0;
        EXPECT_NT_SUCCESS(
            Control(*who.client, control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version, sizeof(version)).status);
        MAROVEL_DRIVE_UNMOUNT_REQUEST unmountDrive = DriveUnmountRequest(u'Q');
        EXPECT_NT_SUCCESS(
            Control(*who.client, control, IOCTL_MAROVEL_UNMOUNT_DRIVE, &unmountDrive, sizeof(unmountDrive)).status);
        MAROVEL_VOLUME_UNMOUNT_REQUEST unmountVolume = VolumeUnmountRequest(u"\\??\\MarovelDisk_hostile\\");
        EXPECT_NT_SUCCESS(
            Control(*who.client, control, IOCTL_MAROVEL_UNMOUNT_VOLUME, &unmountVolume, sizeof(unmountVolume)).status);
        EXPECT_NT_SUCCESS(who.client->Close(control));
    }
    EXPECT_EQ(std::vector<uint8_t>(4096, 0x5A), ReadHostFile(Image{hostFile_, {}}, 0, 4096));
}

TEST_F(HostileClient, MountsOfWhatIsNotAnImageFileAreRefusedAtOnceAndLeaveNothing)
{
    struct Case {
        const char* name;
        std::u16string imagePath;
        NTSTATUS expected;
    };
    const Case cases[] = {
        // No writer ever comes: a mount that waited for one would hold the
        // control device's queue.
        {"a FIFO", NtPathOf(fifo_), NOT_A_FILE},
        {"a symbolic link to a FIFO", NtPathOf(folder_ / "to-fifo"), NOT_A_FILE},
        {"a socket", NtPathOf(socket_), NOT_A_FILE},
        {"/dev/zero", u"\\??\\C:\\dev\\zero", NOT_A_FILE},
        {"/dev/null", u"\\??\\C:\\dev\\null", NOT_A_FILE},
        {"the host drive itself", u"\\??\\C:", INVALID},
        {"the host drive's root", u"\\??\\C:\\", FOLDER},
        {"a folder", NtPathOf(hostFolder_), FOLDER},
    };
    Process admin(Admin());
    Handle adminControl = 0;
    ASSERT_NT_SUCCESS(admin.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &adminControl));
    struct Who {
        const char* name;
        Process* client;
        Handle control;
    };
    const Who identities[] = {{"ordinary user", user_.get(), userControl_}, {"administrator", &admin, adminControl}};
    const size_t filesBefore = host::fs::OpenFileCount();
    for (const Who& who : identities) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(who.name) + " mounting " + c.name);
            for (ULONG flags : {ULONG{0}, ULONG{MAROVEL_MOUNT_READ_ONLY}}) {
                EXPECT_NT_STATUS(c.expected,
                                 MountAs(*who.client, who.control, DriveMountRequest(u'Q', c.imagePath, flags)));
                EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\Q:"));
                EXPECT_EQ(filesBefore, host::fs::OpenFileCount()) << "the refused mount left the file open";
            }
            ULONG version = 0;
            EXPECT_NT_SUCCESS(
                Control(*who.client, who.control, IOCTL_MAROVEL_GET_VERSION, nullptr, 0, &version, sizeof(version))
                    .status);
        }
    }
    EXPECT_NT_SUCCESS(admin.Close(adminControl));
}

}  // namespace
}  // namespace marovel::test
