// The name builders: every device and link name the driver forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/driver_routines.h"

namespace {

// One row of inputs and the names expected from them. With control set, the builders get a null
// pointer and the other inputs go unused. A null linkTail means that the row makes no claim about
// the tail.
struct NameCase {
    const char* label;
    bool control;
    bool driveLetterMount;
    char16_t driveLetter;
    bool named;
    const char16_t* name;
    LONG deviceNumber;
    const char16_t* deviceName;
    const char16_t* linkName;
    const char16_t* linkTail;
};

// 26 letters and 5 digits make 31 characters, so with its terminator the name fills 32 WCHARs of
// the Name field.
const char16_t kName31[] = u"abcdefghijklmnopqrstuvwxyz01234";

// The rows pin down which input wins. Named, not the text of the name, chooses the device name, so
// an empty name gives MarovelDisk_ and not a numbered volume. A drive letter changes the link
// alone: G with the name backup keeps the device MarovelDisk_backup but links as G:. Letters come
// out in upper case, so f becomes F:.
const NameCase kCases[] = {
    {"control device", true, false, 0, false, nullptr, 0, u"\\Device\\Marovel", u"\\DosDevices\\Marovel", nullptr},
    {"unnamed volume 0", false, false, 0, false, nullptr, 0, u"\\Device\\MarovelDiskVolume0",
     u"\\DosDevices\\MarovelDiskVolume0", u"MarovelDiskVolume0"},
    {"unnamed drive f, number 2", false, true, u'f', false, nullptr, 2, u"\\Device\\MarovelDiskVolume2",
     u"\\DosDevices\\F:", u"F:"},
    {"named volume backup", false, false, 0, true, u"backup", 0, u"\\Device\\MarovelDisk_backup",
     u"\\DosDevices\\MarovelDisk_backup", u"MarovelDisk_backup"},
    {"named drive G backup", false, true, u'G', true, u"backup", 0, u"\\Device\\MarovelDisk_backup",
     u"\\DosDevices\\G:", u"G:"},
    {"empty name, volume", false, false, 0, true, u"", 0, u"\\Device\\MarovelDisk_", u"\\DosDevices\\MarovelDisk_",
     u"MarovelDisk_"},
    {"empty name, drive e", false, true, u'e', true, u"", 0, u"\\Device\\MarovelDisk_", u"\\DosDevices\\E:", u"E:"},
    {"31-character name", false, false, 0, true, kName31, 0, u"\\Device\\MarovelDisk_abcdefghijklmnopqrstuvwxyz01234",
     u"\\DosDevices\\MarovelDisk_abcdefghijklmnopqrstuvwxyz01234", u"MarovelDisk_abcdefghijklmnopqrstuvwxyz01234"},
    {"large number", false, false, 0, false, nullptr, 2147483647, u"\\Device\\MarovelDiskVolume2147483647",
     u"\\DosDevices\\MarovelDiskVolume2147483647", u"MarovelDiskVolume2147483647"},
};

class NameBuilders : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameBuilders, GiveTheDeviceLinkAndTailOfEachKindOfDevice)
{
    const NameCase& c = GetParam();
    MAROVEL_MOUNT_PARAMETERS parameters;
    // Zeroing leaves Name as an empty string in rows without a name, so the builders never read
    // leftover stack bytes.
    std::memset(&parameters, 0, sizeof(parameters));
    parameters.DriveLetterMount = c.driveLetterMount;
    parameters.DriveLetter = c.driveLetter;
    parameters.Named = c.named;
    parameters.DeviceNumber = c.deviceNumber;
    if (c.name != nullptr) {
        std::u16string name(c.name);
        // The extra character copies the terminator: backup takes 7 WCHARs. The builders get no
        // length for the name, so its end has to be in the field.
        std::memcpy(parameters.Name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    }
    const MAROVEL_MOUNT_PARAMETERS* p = c.control ? nullptr : &parameters;

    WCHAR device[MAROVEL_NAME_BUFFER_CHARS];
    WCHAR link[MAROVEL_NAME_BUFFER_CHARS];
    // Both builders take the buffer's size in bytes, hence sizeof and not
    // MAROVEL_NAME_BUFFER_CHARS.
    BuildDeviceName(p, device, sizeof(device));
    BuildLinkName(p, link, sizeof(link));

    EXPECT_EQ(std::u16string(device), std::u16string(c.deviceName));
    EXPECT_EQ(std::u16string(link), std::u16string(c.linkName));
    // The guard is needed because a std::u16string can't be built from a null pointer. LinkTail
    // works on the link just built and yields what follows \DosDevices\, such as F: from
    // \DosDevices\F:.
    if (c.linkTail != nullptr) {
        EXPECT_EQ(std::u16string(LinkTail(link)), std::u16string(c.linkTail));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, NameBuilders, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             // The test framework accepts only letters, digits and underscores
                             // here and needs unique names. "unnamed volume 0" turns into
                             // unnamed_volume_0, so two labels that differ only in punctuation
                             // would clash.
                             std::string label = info.param.label;
                             for (char& ch : label) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can hold, so the character is made unsigned first.
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             }
                             return label;
                         });

TEST(NameBuildersReadOnlyNamingFields, IgnoreEverythingButTheFiveNamingFields)
{
    // The dismount rebuilds names from a partial record: nothing else may matter.
    MAROVEL_MOUNT_PARAMETERS full;
    std::memset(&full, 0, sizeof(full));
    full.DriveLetterMount = TRUE;
    full.DriveLetter = u'x';
    full.MountFlags = 1;
    full.DataOffset = 4096;
    full.Encryption.Encrypted = 1;
    // 14 characters and the terminator make 15 WCHARs, or 30 bytes. The stored link says Q: while
    // the letter says x, so a builder that reused the stored link would be caught.
    std::memcpy(full.LinkName, u"\\DosDevices\\Q:", 30);
    MAROVEL_MOUNT_PARAMETERS partial;
    std::memset(&partial, 0, sizeof(partial));
    partial.DriveLetterMount = TRUE;
    partial.DriveLetter = u'x';

    WCHAR a[MAROVEL_NAME_BUFFER_CHARS], b[MAROVEL_NAME_BUFFER_CHARS];
    BuildLinkName(&full, a, sizeof(a));
    BuildLinkName(&partial, b, sizeof(b));
    EXPECT_EQ(std::u16string(a), std::u16string(b));
    // The comparison above would also pass if both names were wrong in the same way, so one of
    // them is checked against the literal text.
    EXPECT_EQ(std::u16string(a), u"\\DosDevices\\X:");
}

// A disk's link by its full name: global, or in the logon session's own
// DOS devices, named by the LUID as the platform names the directory
// (high part first, each part eight lower-case hex digits).
TEST(LinkPaths, NameTheDirectoryTheLinkGoesInto)
{
    struct Case {
        const char* label;
        bool global;
        LUID logonId;
        const char16_t* tail;
        const char16_t* path;
    };
    // A LUID's low part comes first in the braces, while the path prints the high part first:
    // {1000, 1} gives 00000001-000003e8. The high part is signed, and -1 has to print as ffffffff,
    // with no sign and no extra digits.
    const Case cases[] = {
        {"global drive letter", true, {}, u"E:", u"\\GLOBAL??\\E:"},
        {"global volume", true, {}, u"MarovelDiskVolume7", u"\\GLOBAL??\\MarovelDiskVolume7"},
        {"user 1000", false, {1000, 1}, u"J:", u"\\Sessions\\0\\DosDevices\\00000001-000003e8\\J:"},
        {"every digit", false, {0x89ABCDEF, 0x01234567}, u"Z:", u"\\Sessions\\0\\DosDevices\\01234567-89abcdef\\Z:"},
        {"largest parts", false, {0xFFFFFFFF, -1}, u"A:", u"\\Sessions\\0\\DosDevices\\ffffffff-ffffffff\\A:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WCHAR path[MAROVEL_NAME_BUFFER_CHARS];
        // A null LUID selects the global directory; otherwise the address of the row's own LUID
        // selects the session's directory.
        BuildLinkPath(c.global ? nullptr : &c.logonId, reinterpret_cast<PCWSTR>(c.tail), path, sizeof(path));
        EXPECT_EQ(std::u16string(path), std::u16string(c.path));
    }
}

}  // namespace
