// What the command line takes and prints: sizes, host paths, disk names,
// failure messages, JSON.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli/commands/disk_target.h"
#include "cli/naming/drive_letter.h"
#include "cli/naming/host_paths.h"
#include "cli/ui/progress_bar.h"
#include "cli/ui/size_text.h"
#include "cli/ui/status_advice.h"
#include "host/rtl/utf16.h"

namespace marovel::test {
namespace {

// Suffix rule behind the table: a bare letter or one followed by iB counts in powers of 1024, a
// letter followed by B in powers of 1000, so 64K is 65536 but 64KB is 64000. A fraction passes
// only if the product is a whole number of bytes: 0.5K is 512, while 0.1K would be 102.4 and is
// NotWholeBytes. 16E is 2^64, one more than UINT64_MAX, hence TooLarge.
TEST(SizeText, ReadsSizesAsUtilLinuxDoes)
{
    using R = ui::ParsedSize;
    struct Case {
        const char* text;
        R::Result result;
        // Compared for refused texts too, so ParseSize must leave bytes at 0 whenever the result
        // is not Ok.
        uint64_t bytes;
    } cases[] = {
        {"4096", R::Ok, 4096},
        {"0", R::Ok, 0},
        {"64K", R::Ok, 64 << 10},
        {"64k", R::Ok, 64 << 10},
        {"64KiB", R::Ok, 64 << 10},
        {"64KB", R::Ok, 64000},
        {"1GB", R::Ok, 1000000000},
        {"1G", R::Ok, uint64_t{1} << 30},
        {"16MiB", R::Ok, 16 << 20},
        {"1.5G", R::Ok, uint64_t{3} << 29},
        {"0.5K", R::Ok, 512},
        {"2.25MB", R::Ok, 2250000},
        {"512B", R::Ok, 512},
        {"15E", R::Ok, uint64_t{15} << 60},
        {"18446744073709551615", R::Ok, UINT64_MAX},
        {"0.1K", R::NotWholeBytes, 0},
        {"1.5", R::NotWholeBytes, 0},
        {"16E", R::TooLarge, 0},
        {"18446744073709551616", R::TooLarge, 0},
        {"99999999999999999999999999999999999999999", R::TooLarge, 0},
        {"", R::NotASize, 0},
        {"G", R::NotASize, 0},
        {".5G", R::NotASize, 0},
        {"1.G", R::NotASize, 0},
        {"1..5G", R::NotASize, 0},
        {"-1", R::NotASize, 0},
        {"1X", R::NotASize, 0},
        {"1GiBs", R::NotASize, 0},
        {"16 M", R::NotASize, 0},
    };
    for (const Case& c : cases) {
        ui::ParsedSize size = ui::ParseSize(c.text);
        EXPECT_EQ(c.result, size.result) << c.text;
        EXPECT_EQ(c.bytes, size.bytes) << c.text;
    }
}

TEST(SizeText, PrintsWholeUnitsExactlyAndOthersWithOneDecimal)
{
    EXPECT_EQ("1 byte", ui::FormatSize(1));
    EXPECT_EQ("4 KiB", ui::FormatSize(4096));
    EXPECT_EQ("16 MiB", ui::FormatSize(16 << 20));
    // 3 << 29 is 1.5 times 2^30, so the GiB unit needs its one decimal.
    EXPECT_EQ("1.5 GiB", ui::FormatSize(uint64_t{3} << 29));
    // 1000 is below 1024 and stays in bytes: output counts in binary units only, even though input
    // accepts KB and MB.
    EXPECT_EQ("1000 bytes", ui::FormatSize(1000));
}

TEST(HostPaths, AHostPathBecomesAnObjectPathOnDriveC)
{
    // Relative paths are resolved against the working directory of the process, so their expected
    // values can only be built at run time. When that directory is "/" the rows add nothing for
    // it, or the expected path would start with two separators.
    std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::string host;
        std::string object;
    } cases[] = {
        {"/var/lib/a.img", "\\??\\C:\\var\\lib\\a.img"},
        {"/", "\\??\\C:\\"},
        {"/var/lib/../tmp/./a.img", "\\??\\C:\\var\\tmp\\a.img"},
        {"//var//a.img", "\\??\\C:\\var\\a.img"},
        {"disk.img", "\\??\\C:" + std::string(cwd == "/" ? "" : cwd) + "/disk.img"},
        {"./disk.img", "\\??\\C:" + std::string(cwd == "/" ? "" : cwd) + "/disk.img"},
    };
    // Not const, because the expected path is rewritten in place.
    for (Case& c : cases) {
        // The rows built from cwd are joined with forward slashes; the others hold none and pass
        // through unchanged.
        std::replace(c.object.begin(), c.object.end(), '/', '\\');
        EXPECT_EQ(c.object, host::ToUtf8(naming::ImageObjectPath(c.host))) << c.host;
    }
}

TEST(HostPaths, RefusesPathsAMountRequestCannotCarry)
{
    EXPECT_THROW(naming::ImageObjectPath(""), naming::PathError);
    EXPECT_THROW(naming::ImageObjectPath("/tmp/back\\slash.img"), naming::PathError);
    EXPECT_THROW(naming::ImageObjectPath("/" + std::string(250, 'x')), naming::PathError) << "257 characters";
    EXPECT_NO_THROW(naming::ImageObjectPath("/" + std::string(248, 'x'))) << "255 characters fit";
}

TEST(HostPaths, OnlyDriveCPathsMapBackToTheHost)
{
    EXPECT_EQ("/tmp/a.img", naming::HostPathOf(u"\\??\\C:\\tmp\\a.img"));
    EXPECT_EQ("/tmp/a.img", naming::HostPathOf(u"\\DosDevices\\c:\\tmp\\a.img"));
    // A bare drive with no backslash after it still means the root directory.
    EXPECT_EQ("/", naming::HostPathOf(u"\\??\\C:"));
    EXPECT_FALSE(naming::HostPathOf(u"\\??\\D:\\tmp\\a.img"));
    // After the colon only the end or a backslash may follow; tmp directly behind it is no path
    // from the root of C:.
    EXPECT_FALSE(naming::HostPathOf(u"\\??\\C:tmp"));
    EXPECT_FALSE(naming::HostPathOf(u"\\Device\\Marovel"));
}

TEST(DiskTargets, DriveLettersAndMountPointNamesNameTheDiskTheDriverKnows)
{
    struct Case {
        const char* text;
        bool drive;
        // Ends in a backslash, while devicePath names the same disk without one. A drive letter is
        // raised to upper case in both; other names keep the case they were typed in.
        const char16_t* mountPoint;
        const char16_t* devicePath;
    } cases[] = {
        {"E", true, u"\\??\\E:\\", u"\\\\.\\E:"},
        {"e:", true, u"\\??\\E:\\", u"\\\\.\\E:"},
        {"E:\\", true, u"\\??\\E:\\", u"\\\\.\\E:"},
        {"\\??\\MarovelDiskVolume0\\", false, u"\\??\\MarovelDiskVolume0\\", u"\\??\\MarovelDiskVolume0"},
        {"\\??\\MarovelDiskVolume0", false, u"\\??\\MarovelDiskVolume0\\", u"\\??\\MarovelDiskVolume0"},
        {"MarovelDisk_data", false, u"\\??\\MarovelDisk_data\\", u"\\??\\MarovelDisk_data"},
        {"marovelDISKvolume3", false, u"\\??\\marovelDISKvolume3\\", u"\\??\\marovelDISKvolume3"},
        {"data", false, u"\\??\\MarovelDisk_data\\", u"\\??\\MarovelDisk_data"},
    };
    // The prefix check ignores case: marovelDISKvolume3 counts as a full name, whereas plain data
    // gets MarovelDisk_ put before it.
    for (const Case& c : cases) {
        std::optional<commands::DiskTarget> target = commands::ParseDiskTarget(c.text);
        // Fatal, because the lines below dereference the optional.
        ASSERT_TRUE(target) << c.text;
        EXPECT_EQ(c.drive, target->driveLetter) << c.text;
        EXPECT_EQ(std::u16string(c.mountPoint), target->mountPoint) << c.text;
        EXPECT_EQ(std::u16string(c.devicePath), target->devicePath) << c.text;
    }
    std::optional<commands::DiskTarget> device = commands::ParseDiskTarget("\\Device\\MarovelDiskVolume0");
    ASSERT_TRUE(device);
    EXPECT_EQ(u"\\Device\\MarovelDiskVolume0", device->devicePath);
    EXPECT_TRUE(device->mountPoint.empty()) << "a device name is no mount point";
    for (const char* text : {"", "E:x", "1:", "a\\b", "\\??\\", "\\Device\\Marovel"}) {
        EXPECT_FALSE(commands::ParseDiskTarget(text)) << text;
    }
}

// The command and the nbdkit plugin read a target's letter through this one
// grammar; anything it refuses goes on as a mount point name or a path.
TEST(DriveLetters, OnlyALetterWithAnOptionalColonAndBackslashNamesADrive)
{
    // The characters @, [, ` and { are the direct ASCII neighbours of A to Z and a to z, so these
    // rows catch a range check that is off by one.
    struct Case {
        const char* text;
        char letter;  // 0: not a drive letter
    } cases[] = {
        {"E", 'E'},   {"e:", 'E'}, {"z:\\", 'Z'}, {"A:", 'A'}, {"", 0},  {"EE", 0}, {"E:x", 0}, {"E:/", 0},
        {"E:\\x", 0}, {"E::", 0},  {"1:", 0},     {"@:", 0},   {"[", 0}, {"`:", 0}, {"{", 0},
    };
    for (const Case& c : cases) {
        std::optional<char> letter = naming::DriveLetterOf(c.text);
        // Checks presence first; the letter itself is compared only when both sides have one, so a
        // wrong refusal is reported here without reading an empty optional.
        EXPECT_EQ(c.letter != 0, letter.has_value()) << c.text;
        if (letter && c.letter != 0) {
            EXPECT_EQ(c.letter, *letter) << c.text;
        }
    }
}

TEST(StatusAdvice, AFailureNamesTheStatusAndSaysWhatToDo)
{
    std::string text = ui::DescribeFailure("mount a.img on E:", STATUS_OBJECT_NAME_COLLISION);
    EXPECT_NE(std::string::npos, text.find("cannot mount a.img on E:")) << text;
    EXPECT_NE(std::string::npos, text.find("STATUS_OBJECT_NAME_COLLISION (0xC0000035)")) << text;
    EXPECT_NE(std::string::npos, text.find("--drive")) << text;
    // A status without advice of its own must still show its number, so that the user has
    // something to quote.
    std::string unknown = ui::DescribeFailure("do it", static_cast<NTSTATUS>(0xC0001234));
    EXPECT_NE(std::string::npos, unknown.find("0xC0001234")) << unknown;
    EXPECT_NE(std::string::npos, unknown.find("report")) << unknown;
}

TEST(StatusAdvice, RefusalsAndInternalFailuresExitDifferently)
{
    struct Case {
        NTSTATUS status;
        ui::ExitCode code;
    } cases[] = {{STATUS_ACCESS_DENIED, ui::kExitRefused},           {STATUS_SHARING_VIOLATION, ui::kExitRefused},
                 {STATUS_OBJECT_NAME_COLLISION, ui::kExitRefused},   {STATUS_NO_SUCH_DEVICE, ui::kExitRefused},
                 {STATUS_MEDIA_WRITE_PROTECTED, ui::kExitRefused},   {STATUS_IO_DEVICE_ERROR, ui::kExitInternal},
                 {STATUS_INSUFFICIENT_RESOURCES, ui::kExitInternal}, {STATUS_UNSUCCESSFUL, ui::kExitInternal}};
    for (const Case& c : cases) {
        // FailWith must leave by throwing CommandFailure; reaching the line after the call is
        // itself a failure.
        try {
            ui::FailWith("act", c.status);
            ADD_FAILURE() << "FailWith returned";
        } catch (const ui::CommandFailure& failure) {
            EXPECT_EQ(c.code, failure.code) << std::hex << c.status;
        }
    }
}

// Figures can be checked by hand: 256 of 512 MiB in 2 s is 128 MiB/s, which leaves 2 s and fills
// 14 of 28 cells. At 0.01 s there is no rate yet. With all bytes written, "syncing" holds the
// percentage at 99 and only "done" shows 100.
TEST(ProgressLine, ShowsNoGuessBeforeASecondAndNoHundredPercentBeforeTheEnd)
{
    using ui::ProgressBar;
    const std::string bar28 = std::string(28, '#');
    struct Case {
        uint64_t done;
        uint64_t total;
        double elapsed;
        // Null while data is still moving.
        const char* state;
        std::string line;
    } cases[] = {
        // The first sample: a bar and a percentage, no rate or time left.
        {1 << 20, 512 << 20, 0.01, nullptr, "  w [" + std::string(28, '.') + "]   0%"},
        {256 << 20, 512 << 20, 2.0, nullptr,
         "  w [" + std::string(14, '#') + std::string(14, '.') + "]  50%  128.0 MiB/s  00:02 left"},
        // All written, not yet on stable storage.
        {512 << 20, 512 << 20, 4.0, "syncing", "  w [" + bar28 + "]  99%  128.0 MiB/s  syncing..."},
        {512 << 20, 512 << 20, 5.0, "done", "  w [" + bar28 + "] 100%  102.4 MiB/s  00:05 total"},
        // Input of unknown length: bytes and rate only.
        {3 << 20, ProgressBar::kOpenEnded, 0.5, nullptr, "  w 3 MiB"},
        {3 << 20, ProgressBar::kOpenEnded, 3.0, nullptr, "  w 3 MiB  1.0 MiB/s"},
    };
    for (const Case& c : cases) {
        // Line takes the elapsed time as an argument, so the expected text does not depend on a
        // clock.
        EXPECT_EQ(c.line, ProgressBar::Line("w", c.done, c.total, c.elapsed, c.state)) << c.done << " " << c.elapsed;
    }
}

}  // namespace
}  // namespace marovel::test
