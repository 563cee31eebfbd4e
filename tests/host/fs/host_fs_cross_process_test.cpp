// Share access across processes: what the host holds open is OFD-locked for
// other processes (a read lock for readers, a write lock once anyone here
// writes), and an open is refused while another process's lock conflicts.
// "Another process" here is an open file description the test makes with
// Linux calls: OFD locks conflict between descriptions whatever process holds
// them, so the kernel answers it exactly as it answers another process (the
// end-to-end tests use two daemons and qemu).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsCrossProcess = HostFsTest;

constexpr ACCESS_MASK kRead = FILE_READ_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK kAttributes = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareRead = FILE_SHARE_READ;
constexpr ULONG kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Another process's open of a host file, and the whole-file OFD lock it tries.
class ForeignOpen {
public:
    explicit ForeignOpen(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~ForeignOpen() { ::close(fd_); }
    // 0 when granted, else the errno (EAGAIN while a conflicting lock is held).
    int Lock(short type)
    {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        return ::fcntl(fd_, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

TEST_F(HostFsCrossProcess, AnOpenIsRefusedWhileAnotherProcessLocksTheFileAgainstIt)
{
    struct Case {
        const char* name;
        short foreignLock;
        ACCESS_MASK access;
        ULONG disposition;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"a reader next to another process's reader", F_RDLCK, kRead, FILE_OPEN, STATUS_SUCCESS},
        {"a writer next to another process's reader", F_RDLCK, kReadWrite, FILE_OPEN, STATUS_SHARING_VIOLATION},
        {"a reader next to another process's writer", F_WRLCK, kRead, FILE_OPEN, STATUS_SHARING_VIOLATION},
        {"an overwrite next to another process's reader", F_RDLCK, kRead, FILE_OVERWRITE, STATUS_SHARING_VIOLATION},
        {"an attributes-only open next to another process's writer", F_WRLCK, kAttributes, FILE_OPEN, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile("image", "data");
        ForeignOpen other(HostPath("image"));
        ASSERT_EQ(0, other.Lock(c.foreignLock));
        HANDLE handle = nullptr;
        EXPECT_NT_STATUS(c.expected, Create(u"image", c.access, kShareReadWrite, c.disposition, kSync, &handle));
        if (handle != nullptr) {
            EXPECT_NT_SUCCESS(ZwClose(handle));
        }
        EXPECT_EQ("data", HostContent("image")) << "a refused open must not have emptied the file";
    }
}

TEST_F(HostFsCrossProcess, WhatTheHostHoldsOpenKeepsOtherProcessesOutUntilItsLastOpenerCloses)
{
    struct Opener {
        ACCESS_MASK access;
        ULONG share;
    };
    struct Case {
        const char* name;
        std::vector<Opener> openers;  // each admitted by the share modes here
        int foreignRead;              // what another process's read lock gets
        int foreignWrite;             // and its write lock
    };
    const Case cases[] = {
        {"a reader", {{kRead, kShareRead}}, 0, EAGAIN},
        {"a writer", {{kReadWrite, kShareReadWrite}}, EAGAIN, EAGAIN},
        // The reader shares writing, so the writer is admitted here; the
        // file's lock then keeps other processes' readers out as well.
        {"a reader sharing writing, then a writer",
         {{kRead, kShareReadWrite}, {kReadWrite, kShareReadWrite}},
         EAGAIN,
         EAGAIN},
        {"two readers", {{kRead, kShareRead}, {kRead, kShareRead}}, 0, EAGAIN},
        {"an attributes-only open", {{kAttributes, 0}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile("image", "data");
        std::vector<HANDLE> handles;
        for (const Opener& opener : c.openers) {
            HANDLE handle = nullptr;
            ASSERT_NT_SUCCESS(Open(u"image", opener.access, opener.share, &handle));
            handles.push_back(handle);
        }
        {
            ForeignOpen other(HostPath("image"));
            EXPECT_EQ(c.foreignWrite, other.Lock(F_WRLCK)) << "another process's write lock";
        }
        {
            ForeignOpen other(HostPath("image"));
            EXPECT_EQ(c.foreignRead, other.Lock(F_RDLCK)) << "another process's read lock";
        }
        // The first opener going does not take the lock with it.
        EXPECT_NT_SUCCESS(ZwClose(handles.front()));
        if (handles.size() > 1) {
            ForeignOpen other(HostPath("image"));
            EXPECT_EQ(c.foreignWrite, other.Lock(F_WRLCK)) << "with the first opener gone";
        }
        for (size_t i = 1; i < handles.size(); ++i) {
            EXPECT_NT_SUCCESS(ZwClose(handles[i]));
        }
        ForeignOpen other(HostPath("image"));
        EXPECT_EQ(0, other.Lock(F_WRLCK)) << "the lock outlived the last opener";
    }
}

}  // namespace
}  // namespace host::test
