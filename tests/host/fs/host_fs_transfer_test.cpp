// Reads and writes on host files: at the given offset or the handle's current
// position, the end of the file, and the alignment non-cached handles need.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "host/client/client.h"
#include "host/fs/host_fd.h"
#include "host/fs/drive_map.h"
#include "host/fs/open_file.h"
#include "host/security/identity.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsTransfer = HostFsTest;

constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

TEST_F(HostFsTransfer, WritesAndReadsReachTheHostFileAtTheGivenOffset)
{
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Create(u"data", kReadWrite, 0, FILE_CREATE, kSync, &handle));
    const char text[] = "hello";
    LONGLONG offset = 4096;
    ULONG_PTR count = 0;
    // The file is still empty, so a write at 4096 also has to grow it: the size becomes 4096 + 5 =
    // 4101, and the five bytes sit at the very end.
    ASSERT_NT_SUCCESS(Write(handle, &offset, text, 5, &count));
    EXPECT_EQ(5u, count);
    EXPECT_EQ(4101, HostSize("data"));
    EXPECT_EQ("hello", HostContent("data").substr(4096));

    char back[8] = {};
    offset = 4097;
    // The eight bytes asked for would run from 4097 to 4105, but the file ends at 4101, so success
    // comes with a count of 4.
    ASSERT_NT_SUCCESS(Read(handle, &offset, back, sizeof(back), &count));
    EXPECT_EQ("ello", std::string(back, count)) << "a read across the end returns what is there";
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsTransfer, ReadingAtOrPastTheEndGivesEndOfFileAndNothing)
{
    MakeFile("ten", "0123456789");
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"ten", GENERIC_READ, 0, &handle));
    struct Case {
        LONGLONG offset;
        NTSTATUS expected;
        ULONG_PTR count;
    };
    // Ten bytes make offset 10 the first with nothing behind it. From 8 a four-byte read still
    // succeeds with the two bytes left; the end-of-file status is kept for reads that get no byte
    // at all.
    const Case cases[] = {{8, STATUS_SUCCESS, 2}, {10, STATUS_END_OF_FILE, 0}, {1000, STATUS_END_OF_FILE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        char buffer[4];
        // Starts at a number no case expects, so a count that Read leaves alone cannot pass for 0
        // or 2.
        ULONG_PTR count = 99;
        EXPECT_NT_STATUS(c.expected, Read(handle, &c.offset, buffer, sizeof(buffer), &count));
        EXPECT_EQ(c.count, count);
    }
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsTransfer, ASynchronousHandleReadsOnFromItsCurrentPosition)
{
    MakeFile("ten", "0123456789");
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"ten", GENERIC_READ, 0, &handle));
    FILE_POSITION_INFORMATION position{};
    // Moves the handle off 0 first, so that reads without an offset show that they start at the
    // position set here and not at the start of the file.
    position.CurrentByteOffset.QuadPart = 4;
    ASSERT_NT_SUCCESS(Set(handle, &position, sizeof(position), FilePositionInformation));

    char buffer[3];
    ULONG_PTR count = 0;
    ASSERT_NT_SUCCESS(Read(handle, nullptr, buffer, sizeof(buffer), &count));
    EXPECT_EQ("456", std::string(buffer, count));
    ASSERT_NT_SUCCESS(Query(handle, &position, sizeof(position), FilePositionInformation));
    EXPECT_EQ(7, position.CurrentByteOffset.QuadPart);
    ASSERT_NT_SUCCESS(Read(handle, nullptr, buffer, sizeof(buffer), &count));
    EXPECT_EQ("789", std::string(buffer, count));
    // The two reads used up bytes 4 to 9, so the position is now 10, the file's size.
    EXPECT_NT_STATUS(STATUS_END_OF_FILE, Read(handle, nullptr, buffer, sizeof(buffer), &count));
    EXPECT_EQ(0u, count);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsTransfer, NonCachedTransfersMustBeWholeSectorsInAlignedMemory)
{
    MakeFile("disk", std::string(8192, 'x'));
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"disk", kReadWrite, 0, &handle, kSync | FILE_NO_INTERMEDIATE_BUFFERING));
    FILE_ALIGNMENT_INFORMATION alignment{};
    ASSERT_NT_SUCCESS(Query(handle, &alignment, sizeof(alignment), FileAlignmentInformation));
    // The requirement is a mask, one less than the alignment: 511 stands for 512-byte sectors,
    // 4095 for 4096.
    const ULONG sector = alignment.AlignmentRequirement + 1;
    ASSERT_GE(sector, 512u);
    ASSERT_LE(sector, 4096u);
    struct Case {
        const char* name;
        LONGLONG offset;
        ULONG length;
        ULONG bufferShift;
        NTSTATUS expected;
    };
    // Each refused case breaks one rule and keeps the other two, so that a check missing for
    // offset, length or buffer address shows up under its own name.
    const Case cases[] = {
        {"one aligned sector", 0, sector, 0, STATUS_SUCCESS},
        {"two sectors from the second", sector, 2 * sector, 0, STATUS_SUCCESS},
        {"offset off a sector boundary", 1, sector, 0, STATUS_INVALID_PARAMETER},
        {"offset half a sector in", sector / 2, sector, 0, STATUS_INVALID_PARAMETER},
        {"length short of a sector", 0, sector - 1, 0, STATUS_INVALID_PARAMETER},
        {"length of a sector and a byte", 0, sector + 1, 0, STATUS_INVALID_PARAMETER},
        {"buffer off alignment by one byte", 0, sector, 1, STATUS_INVALID_PARAMETER},
        {"buffer off alignment by half a sector", 0, sector, sector / 2, STATUS_INVALID_PARAMETER},
    };
    // Room for the largest case at the largest sector size: two sectors are 8192 bytes, and a
    // sector shifted by half of one ends at 6144.
    AlignedBuffer memory(4 * 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ULONG_PTR count = 0;
        EXPECT_NT_STATUS(c.expected, Read(handle, &c.offset, memory.data() + c.bufferShift, c.length, &count));
        std::memset(memory.data() + c.bufferShift, 'y', c.length);
        EXPECT_NT_STATUS(c.expected, Write(handle, &c.offset, memory.data() + c.bufferShift, c.length, &count));
        EXPECT_EQ(NT_SUCCESS(c.expected) ? c.length : 0u, count);
    }
    EXPECT_NT_SUCCESS(ZwClose(handle));
    EXPECT_EQ(std::string(3 * sector, 'y') + std::string(8192 - 3 * sector, 'x'), HostContent("disk"))
        << "only the aligned writes reached the file";
}

// The open flags of the host descriptor behind a kernel handle of a host
// file; -1 when there is none.
long OpenFlagsOf(HANDLE handle)
{
    // A desired access of 0, no object type and KernelMode ask for the file object without any
    // access check. The reference taken keeps the object alive until its descriptor's flags are
    // read, and is dropped on the one path that got it.
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr))) {
        return -1;
    }
    // fcntl also gives -1 when it fails, so callers need to test only for a negative value.
    long flags = ::fcntl(fs::OpenFile::Of(static_cast<PFILE_OBJECT>(object)).fd(), F_GETFL);
    ObDereferenceObject(object);
    return flags;
}

// The host's cache mode decides how a non-cached open reaches its file:
// O_DIRECT (none) or the page cache (writeback). The alignment rules the
// driver sees are the same in both, and the data reaches the file in both.
TEST_F(HostFsTransfer, TheCacheModeDecidesODirectButNotTheAlignmentRules)
{
    struct Case {
        const char* name;
        fs::CacheMode mode;
        bool direct;
    };
    const Case cases[] = {{"none", fs::CacheMode::None, true}, {"writeback", fs::CacheMode::Writeback, false}};
    // The mode set in the loop would outlast this test. A destructor puts None back on the way
    // out, also on the early return of a failed ASSERT.
    struct ModeBack {
        ~ModeBack() { fs::SetCacheMode(fs::CacheMode::None); }
    } modeBack;
    // A file system without O_DIRECT (tmpfs) serves both modes from the cache.
    MakeFile("probe", std::string(4096, 'p'));
    int probe = ::open(HostPath("probe").c_str(), O_RDONLY | O_DIRECT);
    // Any failure to open counts as a file system without O_DIRECT; the "none" case then expects
    // the flag to be absent too.
    const bool directPossible = probe >= 0;
    if (probe >= 0) {
        ::close(probe);
    } else {
        std::cout << "note: " << HostPath("") << " refuses O_DIRECT; only the page cache is checked\n";
    }
    AlignedBuffer memory(2 * 4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode has to be in place before the open, because the flag checked below is one the
        // host descriptor was opened with.
        fs::SetCacheMode(c.mode);
        MakeFile(c.name, std::string(8192, 'x'));
        HANDLE handle = nullptr;
        ASSERT_NT_SUCCESS(Open(std::u16string(c.name, c.name + std::strlen(c.name)), kReadWrite, 0, &handle,
                               kSync | FILE_NO_INTERMEDIATE_BUFFERING));
        long flags = OpenFlagsOf(handle);
        ASSERT_GE(flags, 0) << "no host descriptor behind the handle";
        EXPECT_EQ(c.direct && directPossible, (flags & O_DIRECT) != 0);
        LONGLONG offset = 1;
        ULONG_PTR count = 0;
        // Offset 1 with a good length and buffer. The page cache would take such a read, so in
        // writeback mode the refusal has to come from the driver's own check.
        EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, Read(handle, &offset, memory.data(), 4096, &count));
        offset = 4096;
        std::memset(memory.data(), 'y', 4096);
        EXPECT_NT_SUCCESS(Write(handle, &offset, memory.data(), 4096, &count));
        EXPECT_NT_SUCCESS(ZwClose(handle));
        EXPECT_EQ(std::string(4096, 'x') + std::string(4096, 'y'), HostContent(c.name));
    }
}

TEST_F(HostFsTransfer, ANonCachedReadOfTheLastPartialSectorReturnsWhatIsThere)
{
    MakeFile("short", std::string(1000, 'z'));
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"short", GENERIC_READ, 0, &handle, kSync | FILE_NO_INTERMEDIATE_BUFFERING));
    AlignedBuffer memory(4096);
    LONGLONG offset = 0;
    ULONG_PTR count = 0;
    // The rules bear on the request, not on the file's size: 4096 bytes at offset 0 are well
    // aligned, and the count says that 1000 of them hold data.
    ASSERT_NT_SUCCESS(Read(handle, &offset, memory.data(), 4096, &count));
    EXPECT_EQ(1000u, count);
    EXPECT_EQ(std::string(1000, 'z'), std::string(reinterpret_cast<char*>(memory.data()), 1000));
    // An aligned offset again, so the status speaks of the end of the file and not of a bad
    // parameter.
    offset = 4096;
    EXPECT_NT_STATUS(STATUS_END_OF_FILE, Read(handle, &offset, memory.data(), 4096, &count));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsTransfer, TransfersTheHandleHasNoAccessForAreDenied)
{
    MakeFile("file", "data");
    MakeFolder("folder");
    HANDLE reader = nullptr, writer = nullptr, folder = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ, kShareAll, &reader));
    ASSERT_NT_SUCCESS(Open(u"file", FILE_WRITE_DATA | SYNCHRONIZE, kShareAll, &writer));
    ASSERT_NT_SUCCESS(Open(u"folder", FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, &folder));
    char buffer[4] = {'a', 'b', 'c', 'd'};
    LONGLONG offset = 0;
    ULONG_PTR count = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, Write(reader, &offset, buffer, sizeof(buffer), &count));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, Read(writer, &offset, buffer, sizeof(buffer), &count));
    // FILE_LIST_DIRECTORY is the same bit as FILE_READ_DATA, so this handle does pass the access
    // check; the read is refused because the object is a folder, and with another status.
    EXPECT_NT_STATUS(STATUS_INVALID_DEVICE_REQUEST, Read(folder, &offset, buffer, sizeof(buffer), &count));
    EXPECT_EQ("data", HostContent("file"));
    EXPECT_NT_SUCCESS(ZwClose(reader));
    EXPECT_NT_SUCCESS(ZwClose(writer));
    EXPECT_NT_SUCCESS(ZwClose(folder));
}

TEST_F(HostFsTransfer, AClientReadsAndWritesHostFilesThroughItsOwnHandle)
{
    MakeFile("image", std::string(16, '.'));
    host::client::Process client(host::security::System());
    host::client::Handle handle = 0;
    // T: is the drive under which the fixture's host folder is seen, so this is the file MakeFile
    // just made.
    ASSERT_NT_SUCCESS(client.Open(u"\\\\.\\T:\\image", GENERIC_READ | GENERIC_WRITE, &handle));
    ULONG_PTR count = 0;
    ASSERT_NT_SUCCESS(client.Write(handle, 4, "ABCD", 4, &count));
    EXPECT_EQ(4u, count);
    char back[16];
    ASSERT_NT_SUCCESS(client.Read(handle, 0, back, sizeof(back), &count));
    EXPECT_EQ("....ABCD........", std::string(back, count));
    EXPECT_NT_STATUS(STATUS_END_OF_FILE, client.Read(handle, 16, back, sizeof(back), &count));
    EXPECT_NT_SUCCESS(client.Close(handle));
}

}  // namespace
}  // namespace host::test
