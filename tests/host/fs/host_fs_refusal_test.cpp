// What the host file system refuses, and that it refuses with a status: names
// of FIFOs, sockets and character devices (without waiting for a writer that
// never comes), and the requests a host volume, a folder or an attributes-only
// handle cannot carry out.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "disk_ioctl.h"
#include "host/rtl/utf16.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsRefusal = HostFsTest;

// Binds a Unix socket at `path` and closes it; the name stays.
void MakeSocket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array inside the address, and the strict comparison leaves room for the
    // terminating null that strcpy writes after the path.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    // Binding alone creates the name in the file system; no listen is needed. Closing the
    // descriptor does not unlink it, so the name outlives the socket.
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ::close(fd);
}

// Runs all 25 pairs of five names and five accesses. Each must give the same status, so the
// refusal depends on the type of the host file and not on what is asked of it.
TEST_F(HostFsRefusal, FifosSocketsAndCharacterDevicesAreRefusedAtOnceWhateverTheAccess)
{
    // No writer ever opens the FIFO: an open that waited for one would hang here.
    ASSERT_EQ(0, ::mkfifo(HostPath("fifo").c_str(), 0666));
    MakeSocket(HostPath("socket"));
    // The devices are reached through links because making a device node needs privilege. The link
    // to the FIFO shows the same for the third type: what counts is the file a link leads to, not
    // the link.
    ASSERT_EQ(0, ::symlink("/dev/zero", HostPath("zero").c_str()));
    ASSERT_EQ(0, ::symlink("/dev/null", HostPath("null").c_str()));
    ASSERT_EQ(0, ::symlink(HostPath("fifo").c_str(), HostPath("to-fifo").c_str()));
    const char16_t* names[] = {u"fifo", u"socket", u"zero", u"null", u"to-fifo"};
    struct Access {
        const char* name;
        ACCESS_MASK access;
        ULONG disposition;
    };
    // On a FIFO a plain blocking open for reading waits for a writer and one for writing waits for
    // a reader, so both directions have a row. The last row has the one disposition here that
    // could create or empty a file.
    const Access accesses[] = {
        {"attributes only", FILE_READ_ATTRIBUTES, FILE_OPEN},
        {"read", GENERIC_READ, FILE_OPEN},
        {"write", GENERIC_WRITE, FILE_OPEN},
        {"read and write", GENERIC_READ | GENERIC_WRITE, FILE_OPEN},
        {"overwrite", GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF},
    };
    for (const char16_t* name : names) {
        for (const Access& a : accesses) {
            SCOPED_TRACE(std::string(a.name) + " of " + ToUtf8(name));
            HANDLE handle = nullptr;
            EXPECT_NT_STATUS(STATUS_OBJECT_TYPE_MISMATCH, Create(name, a.access, kShareAll, a.disposition,
                                                                 kSync | FILE_NON_DIRECTORY_FILE, &handle));
        }
    }
    // The overwrite row has by now been tried on this FIFO twice, by its own name and through
    // to-fifo. A FIFO replaced by a regular file would fail the type test here.
    struct stat st {};
    ASSERT_EQ(0, ::stat(HostPath("fifo").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "an overwrite must not have replaced the FIFO";
}

// Opens each target once and sends it the same eight requests. The opens themselves must succeed;
// it is the later requests that are refused, each with its own status.
TEST_F(HostFsRefusal, RequestsAVolumeAFolderOrAnAttributesHandleCannotCarryOutGetAStatus)
{
    MakeFolder("folder");
    MakeFile("file", "data");
    struct Target {
        const char* name;
        std::u16string path;
        ACCESS_MASK access;
    };
    const Target targets[] = {
        // Nothing after the drive: the volume, not its root folder.
        {"volume", u"\\??\\T:", GENERIC_READ | GENERIC_WRITE},
        {"folder", NtPath(u"folder"), GENERIC_READ | GENERIC_WRITE},
        {"attributes-only file", NtPath(u"file"), FILE_READ_ATTRIBUTES},
    };
    // One row per target, with the fields in the order in which the loop makes the requests.
    struct Expected {
        NTSTATUS read, write, deviceControl, fsControl, queryStandard, queryAlignment, setEndOfFile, setBasic;
    };
    // Rows pair with targets by index. In the last row the handle holds only FILE_READ_ATTRIBUTES
    // and SYNCHRONIZE: reading, writing and both set requests need rights it lacks and are denied,
    // while the two queries need none of those and succeed. The folder was opened with generic
    // write access, so its set requests pass the access check and get the file system's own
    // answers.
    const Expected expected[] = {
        {STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST, STATUS_NOT_SUPPORTED},
        {STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST,
         STATUS_INVALID_DEVICE_REQUEST, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_NOT_SUPPORTED},
        // The I/O manager checks the handle's access before the file system.
        {STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST,
         STATUS_SUCCESS, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    // The count comes from targets alone, so a target added without a row in expected would index
    // past the end of that array.
    for (size_t i = 0; i < std::size(targets); ++i) {
        const Target& target = targets[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(target.name);
        HANDLE handle = nullptr;
        // SYNCHRONIZE is added to every access because a handle for synchronous I/O must hold it.
        // Without it the attributes-only open could fail before any request is tried.
        ASSERT_NT_SUCCESS(CreatePath(target.path, target.access | SYNCHRONIZE, kShareAll, FILE_OPEN, kSync, &handle));
        alignas(512) unsigned char buffer[512] = {};
        LONGLONG offset = 0;
        ULONG_PTR count = 0;
        // Expectations rather than assertions from here on: one wrong status does not stop the
        // remaining requests, and the handle still reaches ZwClose.
        EXPECT_NT_STATUS(want.read, Read(handle, &offset, buffer, sizeof(buffer), &count)) << "read";
        EXPECT_NT_STATUS(want.write, Write(handle, &offset, buffer, sizeof(buffer), &count)) << "write";
        IO_STATUS_BLOCK ioStatus{};
        // A control code that asks for no access reaches the file system on
        // any handle.
        EXPECT_NT_STATUS(want.deviceControl,
                         ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &ioStatus,
                                               IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buffer, sizeof(buffer)))
            << "device control";
        EXPECT_NT_STATUS(want.fsControl, ZwFsControlFile(handle, nullptr, nullptr, nullptr, &ioStatus,
                                                         FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0))
            << "file-system control";
        FILE_STANDARD_INFORMATION standard{};
        EXPECT_NT_STATUS(want.queryStandard, Query(handle, &standard, sizeof(standard), FileStandardInformation))
            << "standard information";
        FILE_ALIGNMENT_INFORMATION alignment{};
        EXPECT_NT_STATUS(want.queryAlignment, Query(handle, &alignment, sizeof(alignment), FileAlignmentInformation))
            << "alignment information";
        // The zeroed structure asks for an end of file at 0, so a request let through by mistake
        // would empty the file. The content check after the loop would show it.
        FILE_END_OF_FILE_INFORMATION end{};
        EXPECT_NT_STATUS(want.setEndOfFile, Set(handle, &end, sizeof(end), FileEndOfFileInformation)) << "end of file";
        FILE_BASIC_INFORMATION basic{};
        EXPECT_NT_STATUS(want.setBasic, Set(handle, &basic, sizeof(basic), FileBasicInformation)) << "basic";
        EXPECT_NT_SUCCESS(ZwClose(handle));
    }
    // Neither the 512 zero bytes offered to Write nor the new end of file may have touched the
    // file behind the attributes-only handle.
    EXPECT_EQ("data", HostContent("file"));
}

}  // namespace
}  // namespace host::test
