// File information of host files: standard, basic and alignment queries and
// setting the end of file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsInformation = HostFsTest;

TEST_F(HostFsInformation, StandardInformationDescribesTheHostFile)
{
    MakeFile("file", std::string(10000, 'a'));
    MakeFolder("folder");
    // A hard link gives the same file a second name, which is what raises the link count to 2
    // below.
    ASSERT_EQ(0, ::link(HostPath("file").c_str(), HostPath("second-name").c_str()));
    struct stat st {};
    ASSERT_EQ(0, ::stat(HostPath("file").c_str(), &st));

    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, &handle));
    FILE_STANDARD_INFORMATION standard{};
    ASSERT_NT_SUCCESS(Query(handle, &standard, sizeof(standard), FileStandardInformation));
    EXPECT_EQ(10000, standard.EndOfFile.QuadPart);
    // st_blocks counts units of 512 bytes whatever the block size of the filesystem. The space
    // used depends on that filesystem, so the expected figure comes from the host: with 4096-byte
    // blocks 10000 bytes would take 24 units, or 12288 bytes.
    EXPECT_EQ(static_cast<LONGLONG>(st.st_blocks) * 512, standard.AllocationSize.QuadPart);
    EXPECT_EQ(2u, standard.NumberOfLinks);
    EXPECT_FALSE(standard.Directory);
    EXPECT_FALSE(standard.DeletePending);
    EXPECT_NT_SUCCESS(ZwClose(handle));

    // The record still says that the file was not a directory, so a true value after this query
    // must come from the folder.
    ASSERT_NT_SUCCESS(Open(u"folder", FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, &handle));
    ASSERT_NT_SUCCESS(Query(handle, &standard, sizeof(standard), FileStandardInformation));
    EXPECT_TRUE(standard.Directory);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

// The reported mask is not only checked for its form but put to use: a transfer that follows it
// must work and one that breaks it must be refused.
TEST_F(HostFsInformation, AlignmentInformationIsWhatNonCachedTransfersAreHeldTo)
{
    MakeFile("disk", std::string(16384, 'd'));
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"disk", GENERIC_READ, kShareAll, &handle, kSync | FILE_NO_INTERMEDIATE_BUFFERING));
    FILE_ALIGNMENT_INFORMATION alignment{};
    ASSERT_NT_SUCCESS(Query(handle, &alignment, sizeof(alignment), FileAlignmentInformation));
    // A mask: one less than a power of two, at least the 512-byte sector.
    const ULONG sector = alignment.AlignmentRequirement + 1;
    // A power of two shares no bit with the number one below it, as in 4096 & 4095 = 0, whereas
    // 4098 & 4097 would leave 4096.
    EXPECT_EQ(0u, sector & alignment.AlignmentRequirement);
    EXPECT_GE(alignment.AlignmentRequirement, static_cast<ULONG>(FILE_512_BYTE_ALIGNMENT));

    AlignedBuffer memory(2 * 8192);
    LONGLONG offset = sector;
    ULONG_PTR count = 0;
    EXPECT_NT_SUCCESS(Read(handle, &offset, memory.data(), sector, &count));
    // Only the offset is now wrong; the buffer and the length are those of the read that just
    // succeeded. With a sector of 512 this is offset 256.
    offset = sector / 2;
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, Read(handle, &offset, memory.data(), sector, &count));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsInformation, BasicInformationCarriesTheHostTimesAndAttributes)
{
    MakeFile("plain", "x");
    MakeFile("readonly", "x", 0444);
    MakeFolder("folder");
    // 2021-01-01 00:00:00 UTC, and half a second.
    const struct timespec times[2] = {{1609459200, 0}, {1609459200, 500000000}};
    // utimensat takes the access time first and the write time second. The half second between
    // them shows whether the two are swapped and whether fractions survive the conversion.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, HostPath("plain").c_str(), times, 0));
    // System time counts units of 100 nanoseconds from 1601. The first term is 1970 on that scale,
    // the second turns seconds into units, and the last is the half second, which together give
    // 132539328005000000.
    const LONGLONG kWritten = 116444736000000000LL + 1609459200LL * 10000000LL + 5000000LL;

    struct Case {
        std::u16string name;
        ULONG attributes;
    };
    // FILE_ATTRIBUTE_NORMAL stands alone, for a file with no other attribute. Read-only comes from
    // the mode 0444, which has no write bit.
    const Case cases[] = {
        {u"plain", FILE_ATTRIBUTE_NORMAL},
        {u"readonly", FILE_ATTRIBUTE_READONLY},
        {u"folder", FILE_ATTRIBUTE_DIRECTORY},
    };
    for (const Case& c : cases) {
        HANDLE handle = nullptr;
        ASSERT_NT_SUCCESS(Open(c.name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, &handle));
        FILE_BASIC_INFORMATION basic{};
        ASSERT_NT_SUCCESS(Query(handle, &basic, sizeof(basic), FileBasicInformation));
        EXPECT_EQ(c.attributes, basic.FileAttributes);
        // Only this file had its times set, so only its times are known exactly.
        if (c.name == u"plain") {
            EXPECT_EQ(kWritten, basic.LastWriteTime.QuadPart);
            EXPECT_EQ(kWritten - 5000000LL, basic.LastAccessTime.QuadPart);
            // The host stamps the change time itself when the times are set, and it cannot be
            // chosen, so only a lower bound can be expected.
            EXPECT_GE(basic.ChangeTime.QuadPart, kWritten);
        }
        EXPECT_NT_SUCCESS(ZwClose(handle));
    }
}

// One writable handle cuts the file to 4 bytes and then extends it to 1048576, and each step is
// confirmed on the host. The refused calls come last, so that the extended size can show that they
// changed nothing.
TEST_F(HostFsInformation, SettingTheEndOfFileCutsOrExtendsTheHostFile)
{
    MakeFile("file", "0123456789");
    HANDLE handle = nullptr, reader = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ | GENERIC_WRITE, kShareAll, &handle));
    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = 4;
    ASSERT_NT_SUCCESS(Set(handle, &end, sizeof(end), FileEndOfFileInformation));
    EXPECT_EQ("0123", HostContent("file"));
    end.EndOfFile.QuadPart = 1 << 20;
    ASSERT_NT_SUCCESS(Set(handle, &end, sizeof(end), FileEndOfFileInformation));
    EXPECT_EQ(1 << 20, HostSize("file"));
    // A negative end is refused as a bad parameter even on a handle that may write.
    end.EndOfFile.QuadPart = -1;
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, Set(handle, &end, sizeof(end), FileEndOfFileInformation));

    // Both opens share everything, so the reader is admitted beside the writer. Zero is a valid
    // length, which leaves the missing write access as the reason for the refusal.
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ, kShareAll, &reader));
    end.EndOfFile.QuadPart = 0;
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, Set(reader, &end, sizeof(end), FileEndOfFileInformation));
    EXPECT_EQ(1 << 20, HostSize("file"));
    EXPECT_NT_SUCCESS(ZwClose(reader));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsInformation, ARecordTooSmallForItsClassIsALengthMismatch)
{
    MakeFile("file", "x");
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ, kShareAll, &handle));
    FILE_STANDARD_INFORMATION standard{};
    // One byte short is enough: the record is not filled in part, and the length is judged before
    // anything about the file is returned.
    EXPECT_NT_STATUS(STATUS_INFO_LENGTH_MISMATCH,
                     Query(handle, &standard, sizeof(standard) - 1, FileStandardInformation));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

}  // namespace
}  // namespace host::test
