// Opening host files: dispositions, what each kind of bad name gives, folders,
// and ".." kept inside the drive.
#include "tests/host/fs/host_fs_fixture.h"

#include "host/rtl/utf16.h"

namespace host::test {
namespace {

using HostFsCreate = HostFsTest;

// Each row works on a file of its own, file0 to file11, so what one disposition leaves behind
// cannot change the result of the next. The outcome is read twice: through the status and
// Information of the call, and through the size of the host file afterwards.
TEST_F(HostFsCreate, DispositionsOpenCreateAndEmptyFilesAsThePlatformDoes)
{
    struct Case {
        const char* name;
        ULONG disposition;
        bool existsBefore;
        NTSTATUS expected;
        // Compared only when the call succeeds; the 0 in rows that expect a failure is a filler
        // and is not checked.
        ULONG_PTR information;  // on success
        long long sizeAfter;    // -1: no file afterwards
    };
    const Case cases[] = {
        {"supersede an existing file", FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, 0},
        {"supersede a missing file", FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"open an existing file", FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, 5},
        {"open a missing file", FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
        {"create an existing file", FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 0, 5},
        {"create a missing file", FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"open-if an existing file", FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, 5},
        {"open-if a missing file", FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
        {"overwrite an existing file", FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
        {"overwrite a missing file", FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 0, -1},
        {"overwrite-if an existing file", FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, 0},
        {"overwrite-if a missing file", FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = "file" + std::to_string(index++);
        if (c.existsBefore) {
            // The five bytes tell the outcomes apart afterwards: a size of 5 means the contents
            // were kept, 0 means the file was emptied or newly made, and -1 means no file is
            // there.
            MakeFile(file, "hello");
        }
        HANDLE handle = nullptr;
        ULONG_PTR information = 0;
        // Write access is asked for in every row, including those that only open. Sharing nothing
        // works because each handle is closed before the next row starts.
        NTSTATUS status = Create(FromUtf8(file), GENERIC_READ | GENERIC_WRITE, 0, c.disposition, kSync, &handle,
                                 &information);
        EXPECT_NT_STATUS(c.expected, status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(c.information, information);
            EXPECT_NT_SUCCESS(ZwClose(handle));
        }
        // Checked for refused calls too. A FILE_CREATE that collides must leave the old five
        // bytes, and a FILE_OPEN or FILE_OVERWRITE of a missing name must not leave a new file
        // behind, which would show as 0 instead of -1.
        EXPECT_EQ(c.sizeAfter, HostSize(file));
    }
}

// Two real entries, one file and one folder, are enough for all rows, because each row is expected
// to fail and so to change nothing.
TEST_F(HostFsCreate, NamesThatCannotBeOpenedGiveThePlatformsStatuses)
{
    MakeFile("file", "data");
    MakeFolder("folder");
    struct Case {
        const char* name;
        std::u16string path;
        ULONG disposition;
        ULONG options;
        NTSTATUS expected;
    };
    // The statuses depend on where a name breaks. In folder\missing only the last component is
    // absent, which gives STATUS_OBJECT_NAME_NOT_FOUND; in nofolder\file an earlier one is, which
    // gives STATUS_OBJECT_PATH_NOT_FOUND, even for FILE_CREATE. Malformed names and climbs above
    // the root give STATUS_OBJECT_NAME_INVALID, and contradictory arguments
    // STATUS_INVALID_PARAMETER although the entry they name exists.
    const Case cases[] = {
        {"folder opened as a file", u"folder", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_FILE_IS_A_DIRECTORY},
        {"folder overwritten", u"folder", FILE_OVERWRITE, 0, STATUS_FILE_IS_A_DIRECTORY},
        {"file opened as a folder", u"file", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY},
        {"file named as a folder", u"file\\", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"missing file", u"missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing file in a folder", u"folder\\missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing folder on the way", u"nofolder\\file", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {"create in a missing folder", u"nofolder\\file", FILE_CREATE, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {"a file used as a folder", u"file\\inner", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        {"dot-dot above the drive root", u"..\\etc\\passwd", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"dot-dot climbing out through a folder", u"folder\\..\\..\\x", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"wildcard in a name", u"fi*e", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"slash in a name", u"folder/..", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"empty component", u"folder\\\\file", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        {"folder option with supersede", u"folder", FILE_SUPERSEDE, FILE_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
        {"folder and file options together", u"file", FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE,
         STATUS_INVALID_PARAMETER},
        {"disposition beyond the last", u"file", FILE_OVERWRITE_IF + 1, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that the check below sees only what this call stored.
        HANDLE handle = nullptr;
        // The rows list only the options they add; kSync is joined to each of them here. Sharing
        // is complete, so a sharing conflict cannot stand in for the expected status.
        EXPECT_NT_STATUS(c.expected,
                         Create(c.path, GENERIC_READ, kShareAll, c.disposition, kSync | c.options, &handle));
        EXPECT_EQ(nullptr, handle) << "a failed open returns no handle";
    }
    // The row with the out-of-range disposition names this very file, so intact contents show that
    // it was refused before anything was overwritten.
    EXPECT_EQ("data", HostContent("file"));
}

TEST_F(HostFsCreate, DotDotThatStaysInsideTheDriveNamesWhatItLeadsTo)
{
    MakeFolder("folder");
    MakeFile("file", "inside");
    HANDLE handle = nullptr;
    // The name resolves step by step: into folder, back to the root with "..", no move for ".",
    // then file. The result is the file at the root of T:, and the climb never passes above it.
    ASSERT_NT_SUCCESS(Open(u"folder\\..\\.\\file", GENERIC_READ, kShareAll, &handle));
    char buffer[16] = {};
    ULONG_PTR count = 0;
    LONGLONG offset = 0;
    EXPECT_NT_SUCCESS(Read(handle, &offset, buffer, sizeof(buffer), &count));
    // The read asks for 16 bytes of a file of 6, so it comes back short, and count is what bounds
    // the string.
    EXPECT_EQ("inside", std::string(buffer, count));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

// The folder made by the first call is what the second one opens, so the order of the two steps
// matters.
TEST_F(HostFsCreate, TheDirectoryOptionCreatesAndOpensFolders)
{
    HANDLE handle = nullptr;
    ULONG_PTR information = 0;
    ASSERT_NT_SUCCESS(Create(u"made", FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, FILE_CREATE,
                             kSync | FILE_DIRECTORY_FILE, &handle, &information));
    EXPECT_EQ(FILE_CREATED, information);
    FILE_STANDARD_INFORMATION standard{};
    EXPECT_NT_SUCCESS(Query(handle, &standard, sizeof(standard), FileStandardInformation));
    EXPECT_TRUE(standard.Directory);
    EXPECT_NT_SUCCESS(ZwClose(handle));
    struct stat st {};
    // Asked of the host directly, because the query above only shows what the driver says about
    // its own handle.
    ASSERT_EQ(0, ::stat(HostPath("made").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A trailing backslash is accepted here because the directory option is given and the name is
    // a folder; the same ending on a plain file is refused as an invalid name. FILE_OPEN_IF
    // reports FILE_OPENED, not FILE_CREATED, since the folder already exists.
    ASSERT_NT_SUCCESS(Create(u"made\\", FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, FILE_OPEN_IF,
                             kSync | FILE_DIRECTORY_FILE, &handle, &information));
    EXPECT_EQ(FILE_OPENED, information);
    EXPECT_NT_SUCCESS(ZwClose(handle));

    // The drive's root is a folder like any other.
    ASSERT_NT_SUCCESS(
        Create(u"", FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN, kSync | FILE_DIRECTORY_FILE, &handle));
    EXPECT_NT_SUCCESS(Query(handle, &standard, sizeof(standard), FileStandardInformation));
    EXPECT_TRUE(standard.Directory);
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsCreate, ANewFileIsCreatedOnTheHostUnderItsNameInUtf8WithNothingInIt)
{
    MakeFolder("images");
    HANDLE handle = nullptr;
    // The name mixes a character of one UTF-16 unit with one that needs a surrogate pair. In UTF-8
    // U+00E4 becomes the two bytes C3 A4 and U+1F600 the four bytes F0 9F 98 80, which is the host
    // name looked for below.
    ASSERT_NT_SUCCESS(
        Create(u"images\\Bild \u00E4\U0001F600.img", GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, kSync, &handle));
    // Looked up while the handle is still open, so the host file has to appear at creation and not
    // at close.
    EXPECT_TRUE(HostExists("images/Bild \xC3\xA4\xF0\x9F\x98\x80.img"));
    EXPECT_EQ(0, HostSize("images/Bild \xC3\xA4\xF0\x9F\x98\x80.img"));
    EXPECT_NT_SUCCESS(ZwClose(handle));

    // Half a surrogate pair is no name at all.
    std::u16string broken = u"images\\x";
    broken += static_cast<char16_t>(0xD800);
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_INVALID,
                     Create(broken, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE, kSync, &handle));
}

}  // namespace
}  // namespace host::test
