// Drive letters: each mapping is a volume device with a \GLOBAL?? link, and
// goes away with them.
#include <unistd.h>

#include <filesystem>

#include "host/fs/drive_map.h"
#include "host/fs/fs_accounting.h"
#include "host/ob/namespace_query.h"
#include "tests/host/fs/host_fs_fixture.h"

namespace host::test {
namespace {

using HostFsDriveMap = HostFsTest;

// T: is already mapped by the fixture's SetUp, so the first checks look at that mapping; U: is
// then added and removed beside it.
TEST_F(HostFsDriveMap, AMappedLetterIsAVolumeDeviceWithALinkToIt)
{
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\HostVolumeT"));
    EXPECT_TRUE(host::ob::Exists(u"\\FileSystem\\HostFs"));
    std::u16string target;
    ASSERT_NT_SUCCESS(host::ob::QuerySymbolicLink(u"\\GLOBAL??\\T:", &target));
    EXPECT_EQ(u"\\Device\\HostVolumeT", target);

    MakeFolder("inner");
    MakeFile("inner/file", "through U:");
    // Lower case and a trailing slash are both deliberate variations: the letter must still be
    // reachable as U:, and the folder must still resolve names below it.
    ASSERT_NT_SUCCESS(host::fs::MapDrive(u'u', HostPath("inner") + "/"));
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(CreatePath(u"\\??\\U:\\file", GENERIC_READ, kShareAll, FILE_OPEN, kSync, &handle));
    EXPECT_NT_SUCCESS(ZwClose(handle));
    // The target does exist on the host and is reachable as T:\inner\file, so the refusal comes
    // from climbing above the root of U: and not from a missing file.
    EXPECT_NT_STATUS(STATUS_OBJECT_NAME_INVALID,
                     CreatePath(u"\\??\\U:\\..\\inner\\file", GENERIC_READ, kShareAll, FILE_OPEN, kSync, &handle))
        << "a drive over a folder cannot reach above it";

    host::fs::UnmapDrive(u'U');
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\HostVolumeU"));
    EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\U:"));
    // The missing part is the letter, which is not the last component, hence the path status and
    // not STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_NT_STATUS(STATUS_OBJECT_PATH_NOT_FOUND,
                     CreatePath(u"\\??\\U:\\file", GENERIC_READ, kShareAll, FILE_OPEN, kSync, &handle))
        << "the name stops where the letter was";
    EXPECT_TRUE(host::ob::Exists(u"\\Device\\HostVolumeT")) << "other letters stay";
}

TEST_F(HostFsDriveMap, MappingRefusesTakenLettersAndFoldersThatAreNotThere)
{
    MakeFile("file", "x");
    struct Case {
        const char* name;
        char16_t letter;
        std::string folder;
        NTSTATUS expected;
    };
    // The rows for T pass a folder that exists, so the letter alone is the reason for the
    // collision. Both rows for V use a free letter, so there the folder is the reason.
    const Case cases[] = {
        {"a letter already mapped", u'T', HostPath(""), STATUS_OBJECT_NAME_COLLISION},
        {"the same letter in lower case", u't', HostPath(""), STATUS_OBJECT_NAME_COLLISION},
        {"a missing folder", u'V', HostPath("missing"), STATUS_OBJECT_PATH_NOT_FOUND},
        {"a file", u'V', HostPath("file"), STATUS_NOT_A_DIRECTORY},
        {"not a letter", u'1', HostPath(""), STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NT_STATUS(c.expected, host::fs::MapDrive(c.letter, c.folder));
    }
    // Two rows tried V and failed; neither may leave a link behind.
    EXPECT_FALSE(host::ob::Exists(u"\\GLOBAL??\\V:"));
}

TEST_F(HostFsDriveMap, UnmappingEverythingTakesTheDriverAwayAndMappingBringsItBack)
{
    // The driver object lives only while some drive is mapped. T: is the only one here, so
    // removing it takes the driver too, and the next MapDrive has to create it again before files
    // can be opened.
    host::fs::UnmapAll();
    EXPECT_FALSE(host::ob::Exists(u"\\FileSystem\\HostFs"));
    EXPECT_FALSE(host::ob::Exists(u"\\Device\\HostVolumeT"));
    ASSERT_NT_SUCCESS(host::fs::MapDrive(kLetter, HostPath("")));
    EXPECT_TRUE(host::ob::Exists(u"\\FileSystem\\HostFs"));
    MakeFile("file", "x");
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ, kShareAll, &handle));
    EXPECT_NT_SUCCESS(ZwClose(handle));
}

TEST_F(HostFsDriveMap, AFileOpenedBeforeItsLetterWentKeepsWorkingUntilClosed)
{
    MakeFile("file", "still here");
    HANDLE handle = nullptr;
    ASSERT_NT_SUCCESS(Open(u"file", GENERIC_READ, kShareAll, &handle));
    // Only the name goes away. The read below works through the handle, which no longer needs the
    // letter.
    host::fs::UnmapDrive(kLetter);
    char buffer[16];
    LONGLONG offset = 0;
    ULONG_PTR count = 0;
    ASSERT_NT_SUCCESS(Read(handle, &offset, buffer, sizeof(buffer), &count));
    EXPECT_EQ("still here", std::string(buffer, count));
    // The open file stays counted after the unmapping and leaves the count only at ZwClose, which
    // is also what TearDown relies on when it expects zero.
    EXPECT_EQ(1u, host::fs::OpenFileCount());
    EXPECT_NT_SUCCESS(ZwClose(handle));
    EXPECT_EQ(0u, host::fs::OpenFileCount());
}

}  // namespace
}  // namespace host::test
