// A real file system on an encrypted disk through the export: nbdfuse makes
// the export a file, a loop device with 4096-byte sectors makes it a block
// device, and ext4 lives on it across an unmount and a new mount of the
// Marovel disk.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

namespace fs = std::filesystem;

std::string Sha256Of(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return HexOf(digest, length);
}

// Every regular file below `root`, by relative path, with its checksum.
std::map<std::string, std::string> ChecksumsBelow(const std::string& root, uint64_t* bytes = nullptr)
{
    std::map<std::string, std::string> sums;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().string().find("lost+found") == std::string::npos) {
            sums[fs::relative(entry.path(), root).string()] = Sha256Of(entry.path().string());
            if (bytes != nullptr) {
                *bytes += entry.file_size();
            }
        }
    }
    return sums;
}

class NbdFilesystem : public NbdExport {
protected:
    void SetUp() override
    {
        NBD_REQUIRE(geteuid() == 0, "loop devices and mounts need root; run the suite as root");
        NBD_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0 && access("/dev/loop-control", R_OK | W_OK) == 0,
                    "needs /dev/fuse and /dev/loop-control");
        for (const char* program : {"nbdfuse", "fusermount3", "losetup", "mkfs.ext4", "e2fsck", "mount", "umount"}) {
            NBD_REQUIRE(HaveProgram(program), std::string("needs ") + program);
        }
        NbdExport::SetUp();
    }
    void TearDown() override
    {
        // Undo in reverse order whatever a failed test left: mounts, loop
        // devices, FUSE mounts, exports.
        while (!undo_.empty()) {
            undo_.back()();
            undo_.pop_back();
        }
        NbdExport::TearDown();
    }

    // The export as a block device: nbdfuse, then a loop device with
    // 4096-byte sectors on its file. Returns the loop device.
    std::string Attach(const RunningExport& exported, const std::string& fuseFolder)
    {
        fs::create_directories(fuseFolder);
        const std::string pidFile = fuseFolder + ".pid";
        auto fuse = std::make_shared<ToolProcess>(
            ToolCall{{"nbdfuse", "-P", pidFile, fuseFolder, exported.uri()}, std::nullopt, -1}, folder_);
        undo_.push_back([this, fuse, fuseFolder] {
            // A loop device let go a moment ago may still hold the file
            // (its detach completes once its last user is gone): retry.
            WaitUntil([&] { return Tool({"fusermount3", "-u", fuseFolder}).exitCode == 0 || !fuse->Running(); });
            fuse->Wait();
            // An nbdfuse whose export went away exits without unmounting, and
            // while the loop device still held the file the unmount above was
            // refused: its dead mount would stay ("Transport endpoint is not
            // connected") and fail the folder's removal. Detach it lazily.
            Tool({"fusermount3", "-u", "-z", fuseFolder});
        });
        // nbdfuse writes its pid file once the file is there.
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(pidFile) || !fuse->Running(); }));
        EXPECT_TRUE(fuse->Running()) << fuse->Err();
        ToolResult loop = Tool({"losetup", "-b", "4096", "-f", "--show", fuseFolder + "/nbd"});
        EXPECT_EQ(0, loop.exitCode) << loop.Describe();
        std::string device = loop.out.substr(0, loop.out.find('\n'));
        undo_.push_back([this, device] { Tool({"losetup", "-d", device}); });
        return device;
    }
    void MountFs(const std::string& device, const std::string& at, bool readOnly)
    {
        fs::create_directories(at);
        std::vector<std::string> arguments = {"mount"};
        if (readOnly) {
            arguments.insert(arguments.end(), {"-o", "ro"});
        }
        arguments.insert(arguments.end(), {device, at});
        ToolResult mounted = Tool(arguments);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
        undo_.push_back([this, at] { Tool({"umount", at}); });
    }
    // Runs the newest undo step now (the test's own orderly teardown).
    void UndoLast()
    {
        undo_.back()();
        undo_.pop_back();
    }

    std::vector<std::function<void()>> undo_;
};

// A tree with nested folders, an empty file, small and larger files.
void MakeTree(const std::string& root)
{
    fs::create_directories(root + "/empty-folder");
    std::ofstream(root + "/empty.txt").close();
    for (int folder = 0; folder < 6; ++folder) {
        const std::string path = root + "/folder" + std::to_string(folder) + "/inner";
        fs::create_directories(path);
        for (int file = 0; file < 7; ++file) {
            const size_t size = static_cast<size_t>(1 + (folder * 7 + file) * 9973) % (300 * 1024);
            std::vector<uint8_t> bytes = RandomBytes(size);
            std::ofstream out(path + "/file" + std::to_string(file) + ".bin", std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    std::vector<uint8_t> large = RandomBytes(5u << 20);
    std::ofstream(root + "/large.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
}

TEST_F(NbdFilesystem, Ext4OnTheEncryptedDiskSurvivesUnmountAndRemountOfTheMarovelDisk)
{
    MountEncrypted("fs.img", "64M", "E");
    MakeTree(Path("tree"));
    uint64_t bytes = 0;
    const std::map<std::string, std::string> expected = ChecksumsBelow(Path("tree"), &bytes);

    {
        auto exported = Export("E:");
        const std::string device = Attach(*exported, Path("fuse1"));
        ToolResult made = Tool({"mkfs.ext4", "-q", "-F", "-b", "4096", device});
        ASSERT_EQ(0, made.exitCode) << made.Describe();
        MountFs(device, Path("mnt1"), false);
        ToolResult copied = Tool({"cp", "-a", Path("tree"), Path("mnt1") + "/"});
        ASSERT_EQ(0, copied.exitCode) << copied.Describe();
        EXPECT_EQ(expected, ChecksumsBelow(Path("mnt1/tree"))) << "the copy as written";
        UndoLast();  // umount
        ToolResult checked = Tool({"e2fsck", "-f", "-n", device});
        EXPECT_EQ(0, checked.exitCode) << checked.Describe();
        std::cout << "ext4 round trip: " << expected.size() << " files, " << bytes << " bytes copied; e2fsck -fn "
                  << (checked.exitCode == 0 ? "clean" : "NOT clean") << "\n"
                  << checked.out.substr(checked.out.rfind(device)) << std::flush;
        RecordProperty("ext4_files", static_cast<int>(expected.size()));
        RecordProperty("ext4_bytes", std::to_string(bytes));
        UndoLast();  // the loop device
        UndoLast();  // nbdfuse
        EXPECT_EQ(0, exported->Stop()) << exported->process().Err();
    }

    CommandResult unmounted = Marovel({"unmount", "E:"});
    ASSERT_EQ(0, unmounted.exitCode) << unmounted.Describe();
    CommandResult mounted = Marovel({"mount", Path("fs.img"), "--drive", "E", "--passphrase-fd", "0"},
                                    "export passphrase\n");
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();

    auto exported = Export("E:");
    const std::string device = Attach(*exported, Path("fuse2"));
    MountFs(device, Path("mnt2"), true);
    EXPECT_EQ(expected, ChecksumsBelow(Path("mnt2/tree"))) << "the files after the Marovel disk was mounted again";
    EXPECT_TRUE(fs::is_directory(Path("mnt2/tree/empty-folder")));
    UndoLast();  // umount
    UndoLast();  // the loop device
    UndoLast();  // nbdfuse
    EXPECT_EQ(0, exported->Stop()) << exported->process().Err();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t LinesContaining(const std::string& text, const std::string& part)
{
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        count += Contains(line, part) ? 1 : 0;
    }
    return count;
}

// The mount's options as /proc/mounts shows them ("rw,relatime,..."), or
// empty when nothing is mounted there.
std::string MountOptionsAt(const std::string& folder)
{
    std::ifstream mounts("/proc/mounts");
    std::string device, at, type, options;
    while (mounts >> device >> at >> type >> options) {
        if (at == folder) {
            return options;
        }
        mounts.ignore(1 << 16, '\n');
    }
    return "";
}

// Ctrl-C on the export under a mounted ext4 is refused: the file system
// stays read-write and keeps working; once it is unmounted, Ctrl-C ends the
// export, and the file system checks clean.
TEST_F(NbdFilesystem, CtrlCOnTheExportUnderAMountedFileSystemIsRefusedAndTheFileSystemStaysWhole)
{
    MountEncrypted("fs.img", "64M", "E");
    auto exported = Export("E:");
    const std::string device = Attach(*exported, Path("fuse"));
    ToolResult made = Tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard", device});
    ASSERT_EQ(0, made.exitCode) << made.Describe();
    MountFs(device, Path("mnt"), false);
    const std::string mnt = fs::canonical(Path("mnt")).string();

    exported->process().Kill(SIGINT);
    ASSERT_TRUE(WaitUntil([&] { return Contains(exported->process().Err(), "still connected"); }))
        << exported->process().Err();
    ASSERT_TRUE(exported->process().Running());
    // Written after the refusal, and durable through the export.
    std::vector<uint8_t> bytes = RandomBytes(3u << 20);
    std::ofstream(mnt + "/after.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ToolResult synced = Tool({"sync", "-f", mnt + "/after.bin"});
    EXPECT_EQ(0, synced.exitCode) << synced.Describe();
    EXPECT_EQ(0u, MountOptionsAt(mnt).rfind("rw,", 0)) << MountOptionsAt(mnt);
    EXPECT_EQ(bytes, ReadWholeFile(mnt + "/after.bin"));

    UndoLast();  // umount
    ToolResult checked = Tool({"e2fsck", "-f", "-n", device});
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
    UndoLast();  // the loop device
    UndoLast();  // nbdfuse
    ASSERT_TRUE(WaitUntil([&] { return LinesContaining(exported->process().Err(), "still connected") == 1; }));
    exported->process().Kill(SIGINT);
    EXPECT_EQ(0, exported->process().Wait()) << exported->process().Err();
    EXPECT_TRUE(Contains(exported->process().Err(), "the export has ended")) << exported->process().Err();
}

// The daemon stops under an export with ext4 mounted on it (synced): the
// export ends by itself with one line, not a line per failed request, and
// the file system on the image is whole when a new daemon mounts it again.
TEST_F(NbdFilesystem, TheDaemonStoppingEndsTheExportWithOneLineAndLeavesTheFileSystemWhole)
{
    MountEncrypted("fs.img", "64M", "E");
    MakeTree(Path("tree"));
    const std::map<std::string, std::string> expected = ChecksumsBelow(Path("tree"));
    {
        auto exported = Export("E:");
        const std::string device = Attach(*exported, Path("fuse1"));
        ToolResult made = Tool({"mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard", device});
        ASSERT_EQ(0, made.exitCode) << made.Describe();
        MountFs(device, Path("mnt1"), false);
        ToolResult copied = Tool({"cp", "-a", Path("tree"), Path("mnt1") + "/"});
        ASSERT_EQ(0, copied.exitCode) << copied.Describe();
        ToolResult synced = Tool({"sync", "-f", Path("mnt1/tree")});
        ASSERT_EQ(0, synced.exitCode) << synced.Describe();

        std::string log;
        EXPECT_EQ(0, daemon_->Terminate(&log)) << log;
        EXPECT_EQ(4 /* the daemon is unreachable */, exported->process().Wait()) << exported->process().Err();
        const std::string err = exported->process().Err();
        EXPECT_EQ(1u, LinesContaining(err, "the daemon has stopped and E: went with it")) << err;
        EXPECT_LE(LinesContaining(err, "failed"), 1u) << "one line at most from the plugin:\n" << err;
        UndoLast();  // umount (the superblock's write-back may fail: the disk is gone)
        UndoLast();  // the loop device
        UndoLast();  // nbdfuse
    }

    daemon_ = std::make_unique<Daemon>(folder_);
    CommandResult mounted = Marovel({"mount", Path("fs.img"), "--drive", "E", "--passphrase-fd", "0"},
                                    "export passphrase\n");
    ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
    auto exported = Export("E:");
    const std::string device = Attach(*exported, Path("fuse2"));
    ToolResult checked = Tool({"e2fsck", "-f", "-n", device});
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
    MountFs(device, Path("mnt2"), true);
    EXPECT_EQ(expected, ChecksumsBelow(Path("mnt2/tree")));
    UndoLast();
    UndoLast();
    UndoLast();
    EXPECT_EQ(0, exported->Stop()) << exported->process().Err();
}

}  // namespace
}  // namespace marovel::test
