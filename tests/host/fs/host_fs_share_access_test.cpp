// Share access between openers of one host file: a second open is admitted
// only when what it asks for is shared by the first and what the first holds
// is shared by it; files are one by identity, whatever name reaches them.
#include <unistd.h>

#include "host/client/client.h"
#include "host/security/identity.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsShareAccess = HostFsTest;

// SYNCHRONIZE goes with the synchronous option that Open passes by default: NT refuses a
// synchronous open without it. It has no share mode of its own, so only the read, write, append
// and delete bits decide the cases below.
constexpr ACCESS_MASK kRead = FILE_READ_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK kReadWrite = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
// Asks for no data and no delete, so it is not weighed against share modes: the table admits it
// with share 0 on both sides, before or after an exclusive writer.
constexpr ACCESS_MASK kAttributes = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kAppend = FILE_APPEND_DATA | SYNCHRONIZE;  // a writer, though it may only add
// Weighed against FILE_SHARE_DELETE alone; sharing reading and writing does not admit it.
constexpr ACCESS_MASK kDelete = DELETE | SYNCHRONIZE;
constexpr ULONG kShareRead = FILE_SHARE_READ;
constexpr ULONG kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Each row opens one file twice, with the first handle still open during the second open, so the
// second status shows the outcome of both checks. The rows come in both orders because either side
// can be the one that does not share.
TEST_F(HostFsShareAccess, ASecondOpenerIsAdmittedOnlyWhenBothShareModesAllowIt)
{
    // Here, not beside the others: clang 14 takes a namespace-scope constant used only in this
    // table for an unused one.
    constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // The first open must succeed in every row; expected is the status of the second alone.
    struct Case {
        const char* name;
        ACCESS_MASK firstAccess;
        ULONG firstShare;
        ACCESS_MASK secondAccess;
        ULONG secondShare;
        NTSTATUS expected;
    };
    // Two checks per row. With a first opener of kReadWrite sharing only reading, a second of
    // kRead sharing reading and writing passes: its read is shared by the first, and the first's
    // read and write are shared by it. Make the second kReadWrite and its write fails the first
    // check, whatever it shares itself.
    const Case cases[] = {
        {"two readers sharing reading", kRead, kShareRead, kRead, kShareRead, STATUS_SUCCESS},
        {"a writer after a reader that does not share writing", kRead, kShareRead, kWrite, kShareReadWrite,
         STATUS_SHARING_VIOLATION},
        {"a reader that does not share writing after a writer", kWrite, kShareReadWrite, kRead, kShareRead,
         STATUS_SHARING_VIOLATION},
        {"a reader after a writer, both sharing everything", kReadWrite, kShareReadWrite, kRead, kShareReadWrite,
         STATUS_SUCCESS},
        {"two writers sharing writing", kWrite, kShareReadWrite, kWrite, kShareReadWrite, STATUS_SUCCESS},
        {"a reader after an exclusive reader", kRead, 0, kRead, kShareReadWrite, STATUS_SHARING_VIOLATION},
        {"a reader sharing writing after a reader-writer sharing reading", kReadWrite, kShareRead, kRead,
         kShareReadWrite, STATUS_SUCCESS},
        {"a writer after a reader-writer sharing only reading", kReadWrite, kShareRead, kReadWrite, kShareReadWrite,
         STATUS_SHARING_VIOLATION},
        {"an attributes-only open after an exclusive writer", kWrite, 0, kAttributes, 0, STATUS_SUCCESS},
        {"an exclusive writer after an attributes-only open", kAttributes, 0, kWrite, 0, STATUS_SUCCESS},
        {"a reader that does not share reading after a reader", kRead, kShareAll, kRead, 0, STATUS_SHARING_VIOLATION},
        {"a reader that does not share deleting after a deleter", kDelete, kShareAll, kRead, kShareReadWrite,
         STATUS_SHARING_VIOLATION},
        {"a deleter after a reader that does not share deleting", kRead, kShareReadWrite, kDelete, kShareAll,
         STATUS_SHARING_VIOLATION},
        {"a deleter after a reader that shares deleting", kRead, kShareAll, kDelete, kShareAll, STATUS_SUCCESS},
        {"an appender after a reader that does not share writing", kRead, kShareRead, kAppend, kShareReadWrite,
         STATUS_SHARING_VIOLATION},
        {"a reader that does not share writing after an appender", kAppend, kShareReadWrite, kRead, kShareRead,
         STATUS_SHARING_VIOLATION},
        {"an appender after a reader that shares writing", kRead, kShareReadWrite, kAppend, kShareRead, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile("shared", "data");
        // Reset for every row, so a non-null second afterwards means that this row's open was
        // granted.
        HANDLE first = nullptr, second = nullptr;
        ASSERT_NT_SUCCESS(Open(u"shared", c.firstAccess, c.firstShare, &first));
        EXPECT_NT_STATUS(c.expected, Open(u"shared", c.secondAccess, c.secondShare, &second));
        // Tests the handle, not the expected status: an open granted against expectation is closed
        // too, and cannot disturb the next row or the handle check in teardown.
        if (second != nullptr) {
            EXPECT_NT_SUCCESS(ZwClose(second));
        }
        EXPECT_NT_SUCCESS(ZwClose(first));
    }
}

// The same request is made twice, with only the close of the first handle in between, so the
// refusal can come from nothing but that opener.
TEST_F(HostFsShareAccess, ClosingTheConflictingOpenerAdmitsTheNextOne)
{
    MakeFile("file", "data");
    HANDLE first = nullptr, second = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", kReadWrite, 0, &first));
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, Open(u"file", kRead, kShareReadWrite, &second));
    EXPECT_NT_SUCCESS(ZwClose(first));
    ASSERT_NT_SUCCESS(Open(u"file", kRead, kShareReadWrite, &second));
    EXPECT_NT_SUCCESS(ZwClose(second));
}

TEST_F(HostFsShareAccess, OpenersOfOneHostFileAreWeighedTogetherWhateverNameTheyUse)
{
    MakeFolder("folder");
    MakeFile("folder/file", "data");
    // A second directory entry for the same inode: comparing path strings would miss the conflict,
    // comparing file identity finds it.
    ASSERT_EQ(0, ::link(HostPath("folder/file").c_str(), HostPath("hardlink").c_str()));
    HANDLE first = nullptr, second = nullptr;
    ASSERT_NT_SUCCESS(Open(u"folder\\file", kReadWrite, 0, &first));
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, Open(u"hardlink", kRead, kShareReadWrite, &second));
    // The same file again, through a name with a redundant "." component.
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION, Open(u"folder\\.\\file", kRead, kShareReadWrite, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_NT_SUCCESS(ZwClose(first));
}

// The second open asks only for reading, which the reader shares, so FILE_OPEN would be admitted.
// The refusal comes from the disposition: overwriting empties the file and therefore counts as
// writing.
TEST_F(HostFsShareAccess, AFileInUseIsNotEmptiedByAnOverwriteThatTheUserDoesNotShare)
{
    MakeFile("file", "keep me");
    HANDLE reader = nullptr, overwriter = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", kRead, kShareRead, &reader));
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION,
                     Create(u"file", kRead, kShareReadWrite, FILE_OVERWRITE, kSync, &overwriter));
    // The status alone would not show a file truncated first and refused afterwards, so the
    // content is checked as well.
    EXPECT_EQ("keep me", HostContent("file"));
    EXPECT_NT_SUCCESS(ZwClose(reader));
}

// Handles opened through Zw calls and those of a client process must meet in one share accounting;
// a separate one for each would admit the writer here.
TEST_F(HostFsShareAccess, AClientsOpenAndTheDriversOpenAreWeighedAgainstEachOther)
{
    MakeFile("image", "data");
    HANDLE driverHandle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"image", kReadWrite, kShareRead, &driverHandle));
    host::client::Process client(host::security::System());
    host::client::Handle clientHandle = 0;
    // The client shares reading and writing but asks to write itself, which
    // the driver does not share.
    EXPECT_NT_STATUS(STATUS_SHARING_VIOLATION,
                     client.Open(NtPath(u"image"), GENERIC_READ | GENERIC_WRITE, &clientHandle));
    // Admitted with the driver's handle still open: the driver shares reading, and the client
    // shares the reading and writing the driver holds.
    EXPECT_NT_SUCCESS(client.Open(NtPath(u"image"), GENERIC_READ, &clientHandle));
    EXPECT_NT_SUCCESS(client.Close(clientHandle));
    EXPECT_NT_SUCCESS(ZwClose(driverHandle));
}

}  // namespace
}  // namespace host::test
