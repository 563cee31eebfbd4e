// Host paths are resolved for a caller as the caller's own process would
// resolve them, never through the host process's view of itself: no magic
// link of /proc is followed (they lead to the host's own descriptors,
// current folder and root), and nothing on /proc, /sys or another kernel
// file system is opened. Both resolutions (openat2, and the walk kept for
// kernels without it) are held to the same table; then the rule is seen
// through ZwCreateFile, as the driver's image open meets it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "host/fs/drive_map.h"
#include "host/fs/path_resolution.h"
#include "host/rtl/errno_status.h"
#include "host/rtl/utf16.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using host::fs::Resolution;

class HostFsPathResolution : public HostFsTest {
protected:
    void SetUp() override
    {
        HostFsTest::SetUp();
        MakeFolder("private", 0700);
        MakeFile("private/secret", "the secret");
        MakeFolder("open");
        MakeFile("open/plain", "plain");
        // A descriptor of this process, as the daemon holds its images.
        held_ = ::open(HostPath("private/secret").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        fd_ = std::to_string(held_);
    }
    void TearDown() override
    {
        if (held_ >= 0) {
            ::close(held_);
        }
        HostFsTest::TearDown();
    }
    void Link(const std::string& target, const std::string& name)
    {
        ASSERT_EQ(0, ::symlink(target.c_str(), HostPath(name).c_str())) << name;
    }

    int held_ = -1;
    std::string fd_;
};

std::string Content(int fd)
{
    char buffer[64] = {};
    ssize_t length = ::pread(fd, buffer, sizeof(buffer), 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
}

// The address range of this process's first file-backed mapping.
std::string FirstMappedFile()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(" /") != std::string::npos) {
            return line.substr(0, line.find(' '));
        }
    }
    return "none";
}

TEST_F(HostFsPathResolution, BothResolutionsRefuseMagicLinksAndKernelFilesAndFollowOrdinaryLinks)
{
    Link("/proc/self/fd/" + fd_, "open/to-fd");
    Link("/proc/self", "open/self");
    Link("/dev/fd", "open/fds");
    Link("/proc/self/cwd", "open/cwd");
    Link("loop-b", "open/loop-a");
    Link("loop-a", "open/loop-b");
    Link("plain", "open/relative");
    Link(HostPath("open/plain"), "open/absolute");
    Link("../open", "open/up");
    Link("/", "open/root");
    const std::string inFolder = HostPath("private/secret").substr(1);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"a descriptor link", "/proc/self/fd/" + fd_},
        {"a descriptor link by /dev/fd", "/dev/fd/" + fd_},
        {"a descriptor link by pid", "/proc/" + std::to_string(::getpid()) + "/fd/" + fd_},
        {"a descriptor link by thread-self", "/proc/thread-self/fd/" + fd_},
        {"the current folder's link", "/proc/self/cwd/" + inFolder},
        {"the root's link", "/proc/self/root/" + inFolder},
        {"a mapped file's link", "/proc/self/map_files/" + FirstMappedFile()},
        {"a plain file of /proc", "/proc/self/environ"},
        {"a folder of /proc", "/proc/self"},
        {"a file of /sys", "/sys/kernel/uevent_seqnum"},
        {"a folder of /sys", "/sys"},
        {"a link to a descriptor link", HostPath("open/to-fd")},
        {"a link to /proc/self, then fd", HostPath("open/self/fd/" + fd_)},
        {"a link to /dev/fd", HostPath("open/fds/" + fd_)},
        {"a link to the current folder's link", HostPath("open/cwd")},
        {"a link through the root into /proc", HostPath("open/root/proc/self/status")},
        {"links in a loop", HostPath("open/loop-a")},
    };
    const std::vector<std::pair<std::string, std::string>> followed = {
        {"a plain name", HostPath("open/plain")},
        {"a relative link", HostPath("open/relative")},
        {"an absolute link", HostPath("open/absolute")},
        {"a link with .. to a folder", HostPath("open/up/plain")},
        {"a link to the root", HostPath("open/root") + HostPath("open/plain")},
    };
    for (Resolution resolution : {Resolution::Kernel, Resolution::Walk}) {
        SCOPED_TRACE(resolution == Resolution::Kernel ? "openat2" : "walk");
        for (const auto& [what, path] : refused) {
            for (int flags : {O_RDONLY, O_PATH}) {
                SCOPED_TRACE(what + " (" + path + ")" + (flags == O_PATH ? ", O_PATH" : ""));
                errno = 0;
                int fd = host::fs::OpenWithoutMagicLinks(path, flags | O_CLOEXEC, 0, resolution);
                int error = errno;
                EXPECT_EQ(-1, fd) << "opened";
                if (fd >= 0) {
                    ::close(fd);
                    continue;
                }
                // EPERM: map_files asks for a privilege besides.
                EXPECT_TRUE(error == ELOOP || error == EACCES || error == EPERM) << "errno " << error;
                EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, host::StatusFromErrno(error));
            }
        }
        for (const auto& [what, path] : followed) {
            SCOPED_TRACE(what + " (" + path + ")");
            int fd = host::fs::OpenWithoutMagicLinks(path, O_RDONLY | O_CLOEXEC, 0, resolution);
            ASSERT_GE(fd, 0) << "errno " << errno;
            EXPECT_EQ("plain", Content(fd));
            ::close(fd);
        }
        // A new file is made by name, never through a link left in its place.
        int made = host::fs::OpenWithoutMagicLinks(HostPath("open/new"), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600,
                                                   resolution);
        ASSERT_GE(made, 0) << "errno " << errno;
        ::close(made);
        EXPECT_TRUE(HostExists("open/new"));
        ASSERT_EQ(0, ::unlink(HostPath("open/new").c_str()));
        errno = 0;
        EXPECT_EQ(-1, host::fs::OpenWithoutMagicLinks(HostPath("open/relative"), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                                      0600, resolution));
        EXPECT_EQ(EEXIST, errno);
        EXPECT_EQ(-1, host::fs::OpenWithoutMagicLinks(HostPath("open/missing/x"), O_RDONLY | O_CLOEXEC, 0, resolution));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_EQ(-1, host::fs::OpenWithoutMagicLinks(HostPath("open/plain/x"), O_RDONLY | O_CLOEXEC, 0, resolution));
        EXPECT_EQ(ENOTDIR, errno);
    }
}

// The driver's view: a drive over the host's root, as C: is, and names
// that reach /proc and /sys through it or through a link on another drive.
// Each open is refused with a status, and no create leaves anything behind.
TEST_F(HostFsPathResolution, ZwCreateFileRefusesEveryNameThatLeadsIntoTheKernelsFiles)
{
    ASSERT_NT_SUCCESS(host::fs::MapDrive(u'R', "/"));
    Link("/proc/self/fd/" + fd_, "to-fd");
    Link("/proc/self/cwd", "cwd");
    const std::u16string fd = FromUtf8(fd_);
    struct Case {
        const char* what;
        std::u16string path;
        ULONG disposition;
        ULONG options;
    };
    const Case cases[] = {
        {"a descriptor link", u"\\??\\R:\\proc\\self\\fd\\" + fd, FILE_OPEN, kSync},
        {"a descriptor link by /dev/fd", u"\\??\\R:\\dev\\fd\\" + fd, FILE_OPEN, kSync},
        {"a file of /proc", u"\\??\\R:\\proc\\self\\status", FILE_OPEN, kSync},
        {"a file of /sys", u"\\??\\R:\\sys\\kernel\\uevent_seqnum", FILE_OPEN, kSync},
        {"an overwrite of a file of /proc", u"\\??\\R:\\proc\\self\\comm", FILE_OVERWRITE_IF, kSync},
        {".. out of /proc's descriptors", u"\\??\\R:\\proc\\self\\fd\\..\\fd\\" + fd, FILE_OPEN, kSync},
        {"a link on another drive", NtPath(u"to-fd"), FILE_OPEN, kSync},
        {"a file made through the current folder's link", NtPath(u"cwd\\made-by-a-caller"), FILE_CREATE, kSync},
        {"a folder made through the current folder's link", NtPath(u"cwd\\made-by-a-caller"), FILE_CREATE,
         kSync | FILE_DIRECTORY_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE handle = nullptr;
        EXPECT_NT_STATUS(STATUS_ACCESS_DENIED,
                         CreatePath(c.path, GENERIC_READ, kShareAll, c.disposition, c.options, &handle));
    }
    struct stat st {};
    EXPECT_NE(0, ::lstat("made-by-a-caller", &st)) << "nothing was made in the host process's current folder";
    std::u16string plain = u"\\??\\R:" + FromUtf8(HostPath("open/plain"));
    for (char16_t& c : plain) {
        c = c == u'/' ? u'\\' : c;
    }
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(CreatePath(plain, GENERIC_READ, kShareAll, FILE_OPEN, kSync, &handle))
        << "an ordinary file through the same drive";
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

}  // namespace
}  // namespace host::test
