// `marovel open` and `marovel close` end to end, with the real chain: the
// daemon, the disk as the open's own FUSE file, a loop device and the kernel's
// ext4, or fuse2fs, fusefat, ntfs-3g and exfat-fuse. Each image is
// encrypted and holds an MBR partition table written by sfdisk through a
// 4096-byte-sector loop device, as a disk made on another machine would.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/nbd/nbd_export_fixture.h"

namespace marovel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "open passphrase";
constexpr const char* kInput = "open passphrase\n";
constexpr int kExitBusy = 5;
constexpr int kExitRefused = 3;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string Sha256Of(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return HexOf(digest, length);
}

std::map<std::string, std::string> ChecksumsBelow(const std::string& root)
{
    std::map<std::string, std::string> sums;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (relative.find("lost+found") != std::string::npos || relative.find("System Volume") == 0) {
            continue;
        }
        sums[relative] = entry.is_regular_file() ? Sha256Of(entry.path().string()) : "folder";
    }
    return sums;
}

// Nested folders, an empty file, small files and one of a few MiB: names a
// FAT file system keeps as they are.
void MakeTree(const std::string& root)
{
    fs::create_directories(root + "/empty");
    std::ofstream(root + "/zero.txt").close();
    for (int folder = 0; folder < 3; ++folder) {
        const std::string path = root + "/dir" + std::to_string(folder) + "/sub";
        fs::create_directories(path);
        for (int file = 0; file < 5; ++file) {
            std::vector<uint8_t> bytes = RandomBytes(static_cast<size_t>(1 + (folder * 5 + file) * 7919) % 200000);
            std::ofstream(path + "/f" + std::to_string(file) + ".bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    std::vector<uint8_t> large = RandomBytes(3u << 20);
    std::ofstream(root + "/large.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
}

// Partition 1 (4 MiB) is left without a file system, so that the open finds
// the only one with one; partition 2 takes the rest.
constexpr uint64_t kPartition2Offset = 2048 * 4096;

class OpenClose : public NbdExport {
protected:
    void SetUp() override
    {
        NBD_REQUIRE(geteuid() == 0, "writing the partition table needs a loop device, which needs root");
        for (const char* program : {"losetup", "sfdisk", "fuser", "mkfs.ext4"}) {
            NBD_REQUIRE(HaveProgram(program), std::string("needs ") + program);
        }
        NbdExport::SetUp();
        // The open disks' state goes into a folder of this test's own, so
        // that tests side by side see only theirs.
        runtime_ = Path("runtime");
        fs::create_directories(runtime_);
        chmod(runtime_.c_str(), 0700);
    }
    void TearDown() override
    {
        // Whatever a failed test left open.
        if (daemon_) {
            Open({"close", "--all"});
        }
        NbdExport::TearDown();
    }

    CommandResult Open(std::vector<std::string> arguments, const std::string& input = "",
                       std::optional<RunAs> as = std::nullopt, const std::string& runtime = "")
    {
        Invocation call = Command(std::move(arguments), input, as);
        call.environment.push_back({"XDG_RUNTIME_DIR", runtime.empty() ? runtime_ : runtime});
        return RunMarovel(call, folder_);
    }

    // An encrypted image with an MBR of two partitions, made by sfdisk on a
    // loop device with 4096-byte sectors and written into the Marovel disk.
    void MakePartitionedImage(const std::string& name)
    {
        CreateEncryptedImage(name, "64M", kPassphrase);
        const std::string layout = Path(name + ".layout");
        std::ofstream(layout).close();
        ASSERT_EQ(0, truncate(layout.c_str(), 64 << 20));
        ToolResult loop = Tool({"losetup", "-b", "4096", "-f", "--show", layout});
        ASSERT_EQ(0, loop.exitCode) << loop.Describe();
        const std::string device = loop.out.substr(0, loop.out.find('\n'));
        const std::string script = Path(name + ".sfdisk");
        std::ofstream(script) << "label: dos\nstart=256, size=1024, type=83\nstart=2048, type=7\n";
        int scriptFd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
        ToolResult partitioned = RunTool(ToolCall{{"sfdisk", "-q", "--no-reread", device}, std::nullopt, scriptFd},
                                         folder_);
        close(scriptFd);
        Tool({"losetup", "-d", device});
        ASSERT_EQ(0, partitioned.exitCode) << partitioned.Describe();
        std::vector<uint8_t> head = ReadWholeFile(layout);
        head.resize(4096);
        WriteFile(name + ".head", head);
        CommandResult mounted = Marovel({"mount", Path(name), "--drive", "K", "--passphrase-fd", "0"}, kInput);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
        CommandResult written = Marovel({"write", "K:", "-i", Path(name + ".head")});
        EXPECT_EQ(0, written.exitCode) << written.Describe();
        EXPECT_EQ(0, Marovel({"unmount", "K:"}).exitCode);
    }

    // The partition's bytes as they are in the image now (through a mount
    // of its own), for the file system's checker.
    std::string PartitionCopy(const std::string& image, const std::string& name)
    {
        CommandResult mounted = Marovel({"mount", Path(image), "--volume", "--passphrase-fd", "0"}, kInput);
        EXPECT_EQ(0, mounted.exitCode) << mounted.Describe();
        const std::string volume = mounted.out.substr(0, mounted.out.find('\n'));
        const std::string copy = Path(name);
        CommandResult read = Marovel({"read", volume, "--offset", std::to_string(kPartition2Offset), "-o", copy});
        EXPECT_EQ(0, read.exitCode) << read.Describe();
        EXPECT_EQ(0, Marovel({"unmount", volume}).exitCode);
        return copy;
    }

    // Nothing of an open is left: no state, no mount on the folder, no loop
    // device on the disk file, no Marovel disk.
    void ExpectNothingLeft(const std::string& folder)
    {
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(runtime_ + "/marovel-open")) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_TRUE(left.empty()) << "left in the state folder: " << (left.empty() ? "" : left.front());
        std::ifstream mounts("/proc/mounts");
        std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(Contains(all, " " + folder + " ")) << "still mounted";
        EXPECT_FALSE(Contains(all, runtime_)) << "the disk file is still mounted";
        ToolResult loops = Tool({"losetup", "-a"});
        EXPECT_FALSE(Contains(loops.out, runtime_)) << loops.out;
        CommandResult listed = Marovel({"list"});
        EXPECT_TRUE(Contains(listed.out, "no disks are mounted")) << listed.Describe();
    }

    std::string runtime_;
};

struct OpenCase {
    const char* fs;       // --mkfs
    bool fuse;            // --fuse, else the default (the kernel's, or FUSE where it has none)
    const char* checker;  // the file system's own check, on a copy of the partition
    std::vector<std::string> check;
    std::string ToString() const { return std::string(fs) + (fuse ? "_fuse" : "_default"); }
};

void PrintTo(const OpenCase& c, std::ostream* out)
{
    *out << c.ToString();
}

class OpenCloseRoundTrip : public OpenClose, public ::testing::WithParamInterface<OpenCase> {};

// open --mkfs -> copy a tree in -> close -> open (the only file-system
// partition, found by itself) -> the same bytes -> close; then the file
// system's checker finds it clean and nothing of the chain is left.
TEST_P(OpenCloseRoundTrip, ATreeCopiedInComesBackIdenticalAfterCloseAndOpen)
{
    const OpenCase& c = GetParam();
    const bool kernelHas = [&] {
        std::ifstream in("/proc/filesystems");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Contains(all, std::string("\t") + (std::string(c.fs) == "ntfs" ? "ntfs3" : c.fs) + "\n");
    }();
    if (c.fuse || !kernelHas) {
        NBD_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "needs /dev/fuse");
        std::cout << "through FUSE: "
                  << (c.fuse ? "--fuse as root (ordinary users cannot open /dev/fuse here, mode 0600)"
                             : std::string("this kernel has no ") + c.fs + " driver")
                  << "\n";
    }
    NBD_REQUIRE(HaveProgram(c.checker), std::string("needs ") + c.checker);
    MakePartitionedImage("disk.img");
    MakeTree(Path("tree"));
    const std::map<std::string, std::string> expected = ChecksumsBelow(Path("tree"));
    const std::string dir = Path("files");
    fs::create_directories(dir);
    std::vector<std::string> mode = c.fuse ? std::vector<std::string>{"--fuse"} : std::vector<std::string>{};

    std::vector<std::string> first = {"open", Path("disk.img"), dir, "--passphrase-fd", "0", "--partition",
                                      "2",    "--mkfs",         c.fs};
    first.insert(first.end(), mode.begin(), mode.end());
    CommandResult opened = Open(first, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_TRUE(Contains(opened.err, "opened " + Path("disk.img") + " at " + dir)) << opened.err;
    if (c.fuse || !kernelHas) {
        EXPECT_TRUE(Contains(opened.err, "(FUSE)")) << opened.err;
    }
    CommandResult listed = Open({"list"});
    EXPECT_TRUE(Contains(listed.out, dir) && Contains(listed.out, "partition 2")) << listed.Describe();
    ToolResult copied = Tool({"cp", "-r", Path("tree") + "/.", dir});
    ASSERT_EQ(0, copied.exitCode) << copied.Describe();
    CommandResult closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();

    std::vector<std::string> again = {"open", Path("disk.img"), dir, "--passphrase-fd", "0"};
    again.insert(again.end(), mode.begin(), mode.end());
    opened = Open(again, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_TRUE(Contains(opened.err, "partition 2")) << "the only file-system partition:\n" << opened.err;
    EXPECT_EQ(expected, ChecksumsBelow(dir));
    closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();
    ExpectNothingLeft(dir);

    std::vector<std::string> check = c.check;
    check.push_back(PartitionCopy("disk.img", "partition.bin"));
    ToolResult checked = Tool(check);
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
    std::cout << c.fs << (c.fuse ? " --fuse" : "") << ": " << expected.size() << " entries round-tripped; " << c.checker
              << " " << (checked.exitCode == 0 ? "clean" : "NOT clean") << "\n";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OpenCloseRoundTrip,
                         ::testing::Values(OpenCase{"ext4", false, "e2fsck", {"e2fsck", "-f", "-n"}},
                                           OpenCase{"ext4", true, "e2fsck", {"e2fsck", "-f", "-n"}},
                                           OpenCase{"vfat", false, "fsck.vfat", {"fsck.vfat", "-n"}},
                                           OpenCase{"vfat", true, "fsck.vfat", {"fsck.vfat", "-n"}},
                                           OpenCase{"ntfs", false, "ntfsfix", {"ntfsfix", "-n"}},
                                           OpenCase{"ntfs", true, "ntfsfix", {"ntfsfix", "-n"}},
                                           OpenCase{"exfat", false, "fsck.exfat", {"fsck.exfat", "-n"}},
                                           OpenCase{"exfat", true, "fsck.exfat", {"fsck.exfat", "-n"}}),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.ToString(); });

// close refuses while a process has a file open below the folder, names its
// pid and exits with the busy code; the file system stays mounted and
// whole. Once the holder is gone, close succeeds and the check is clean.
TEST_F(OpenClose, CloseOfABusyFolderIsRefusedNamingTheHolderAndSucceedsOnceItIsGone)
{
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0", "--partition", "2", "--mkfs",
                                 "ext4"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    std::ofstream(dir + "/held.txt") << "held\n";
    ToolProcess holder(ToolCall{{"tail", "-f", dir + "/held.txt"}, std::nullopt, -1}, folder_);
    ASSERT_TRUE(WaitUntil([&] { return Contains(holder.Out(), "held"); }));

    CommandResult refused = Open({"close", dir});
    EXPECT_EQ(kExitBusy, refused.exitCode) << refused.Describe();
    EXPECT_TRUE(Contains(refused.err, "pid " + std::to_string(holder.pid()) + " (tail)")) << refused.err;
    EXPECT_TRUE(fs::exists(dir + "/held.txt")) << "still mounted";

    holder.Kill(SIGTERM);
    holder.Wait();
    CommandResult closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();
    ExpectNothingLeft(dir);
    ToolResult checked = Tool({"e2fsck", "-f", "-n", PartitionCopy("disk.img", "partition.bin")});
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
}

// The state file of the one open disk a state folder holds, as text; empty
// when there is none.
std::string StateTextIn(const std::string& stateFolder)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(stateFolder)) {
        if (entry.path().extension() == ".json") {
            std::ifstream in(entry.path());
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
    }
    return "";
}

// A process the open disk's state names: "supervisor", "fileServer",
// "fsProcess"; 0 when none.
pid_t PidIn(const std::string& stateFolder, const std::string& key)
{
    const std::string text = StateTextIn(stateFolder);
    const std::string field = "\"" + key + "\":";
    const size_t at = text.find(field);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + field.size());
}

pid_t SupervisorOf(const std::string& stateFolder)
{
    return PidIn(stateFolder, "supervisor");
}

// A sysfs attribute's value; empty when it cannot be read.
std::string FirstLineOf(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The loop device the open disk's state names ("loop5"); empty when none.
std::string LoopDeviceOf(const std::string& stateFolder)
{
    const std::string text = StateTextIn(stateFolder);
    const size_t at = text.find("\"/dev/loop");
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('"', at + 1) - at - 6);
}

// A text field of the open disk's state; empty when none.
std::string StateFieldIn(const std::string& stateFolder, const std::string& key)
{
    const nlohmann::json state = nlohmann::json::parse(StateTextIn(stateFolder), nullptr, false);
    return state.is_object() && state.contains(key) ? state[key].get<std::string>() : "";
}

// The options of the mount on `folder`, as /proc/self/mountinfo has them.
std::string MountOptionsAt(const std::string& folder)
{
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, at, options;
        if (fields >> id >> parent >> numbers >> root >> at >> options && at == folder) {
            return options;
        }
    }
    return "";
}

struct DiskFileCase {
    const char* name;
    bool readOnly;
};

void PrintTo(const DiskFileCase& c, std::ostream* out)
{
    *out << c.name;
}

class OpenCloseDiskFile : public OpenClose, public ::testing::WithParamInterface<DiskFileCase> {};

// The file the loop device (or the FUSE file system) sits on is the
// partition's bytes and no more: its size is the partition's, what it
// reads is what the disk holds at the partition's offset (also across a
// block boundary), nothing is written past its end or changes its size,
// and it is its owner's alone, on a nodev, nosuid mount. A read-only open
// gives a read-only file that refuses to open for writing.
TEST_P(OpenCloseDiskFile, IsThePartitionsBytesWithinItsBoundsAndNoMore)
{
    const DiskFileCase& c = GetParam();
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    std::vector<std::string> arguments = {"open", Path("disk.img"), dir, "--drive", "Q", "--passphrase-fd",
                                          "0",    "--partition",    "2"};
    if (c.readOnly) {
        arguments.push_back("--read-only");
        // A file system to open read-only, made through a writable open.
        CommandResult made = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0", "--partition", "2", "--mkfs",
                                   "ext4"},
                                  kInput);
        ASSERT_EQ(0, made.exitCode) << made.Describe();
        ASSERT_EQ(0, Open({"close", dir}).exitCode);
    } else {
        arguments.insert(arguments.end(), {"--mkfs", "ext4"});
    }
    CommandResult opened = Open(arguments, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    const std::string file = StateFieldIn(runtime_ + "/marovel-open", "nbdFile");
    ASSERT_FALSE(file.empty()) << StateTextIn(runtime_ + "/marovel-open");

    struct stat status {};
    ASSERT_EQ(0, stat(file.c_str(), &status)) << std::strerror(errno);
    const uint64_t length = (64u << 20) - kPartition2Offset;
    EXPECT_EQ(length, static_cast<uint64_t>(status.st_size));
    EXPECT_EQ(c.readOnly ? 0400u : 0600u, status.st_mode & 07777);
    EXPECT_EQ(geteuid(), status.st_uid);
    const std::string options = MountOptionsAt(file.substr(0, file.rfind('/')));
    EXPECT_TRUE(Contains(options, "nosuid") && Contains(options, "nodev")) << options;
    EXPECT_EQ(c.readOnly, Contains("," + options + ",", ",ro,")) << options;

    // The disk's bytes at the partition, as marovel read gives them.
    CommandResult disk = Marovel(
        {"read", "Q:", "--offset", std::to_string(kPartition2Offset), "--length", "65536", "-o", Path("head.bin")});
    ASSERT_EQ(0, disk.exitCode) << disk.Describe();
    const std::vector<uint8_t> expected = ReadWholeFile(Path("head.bin"));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<uint8_t> got(65536);
    EXPECT_EQ(65536, pread(fd, got.data(), got.size(), 0));
    EXPECT_EQ(expected, got);
    std::vector<uint8_t> across(300);
    EXPECT_EQ(300, pread(fd, across.data(), across.size(), 4000));
    EXPECT_EQ(std::vector<uint8_t>(expected.begin() + 4000, expected.begin() + 4300), across);
    EXPECT_EQ(0, pread(fd, got.data(), got.size(), static_cast<off_t>(length))) << "a read past the end";
    close(fd);

    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (c.readOnly) {
        EXPECT_LT(writer, 0);
        EXPECT_EQ(EROFS, errno) << std::strerror(errno);
        if (writer >= 0) {
            close(writer);
        }
    } else {
        ASSERT_GE(writer, 0) << std::strerror(errno);
        const char byte = 'x';
        EXPECT_EQ(-1, pwrite(writer, &byte, 1, static_cast<off_t>(length)));
        EXPECT_EQ(ENOSPC, errno) << std::strerror(errno);
        EXPECT_NE(0, ftruncate(writer, static_cast<off_t>(length + 4096)));
        close(writer);
        ASSERT_EQ(0, stat(file.c_str(), &status));
        EXPECT_EQ(length, static_cast<uint64_t>(status.st_size));
    }
    ASSERT_EQ(0, Open({"close", dir}).exitCode);
    ExpectNothingLeft(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenCloseDiskFile,
                         ::testing::Values(DiskFileCase{"readWrite", false}, DiskFileCase{"readOnly", true}),
                         [](const ::testing::TestParamInfo<DiskFileCase>& info) { return info.param.name; });

// The daemon killed and another started on its socket, with another image
// on the open's letter, before the supervisor notices (it is stopped here):
// the disk's file never reaches the new daemon, so its writes and reads
// fail and the other image is untouched. Once the supervisor runs again it
// takes the chain down and leaves the other disk mounted.
TEST_F(OpenClose, TheDiskFileNeverReachesADaemonStartedAfterTheOneItServed)
{
    CreateEncryptedImage("disk.img", "32M", kPassphrase);
    const std::string dir = Path("files");
    fs::create_directories(dir);
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--drive", "Q", "--passphrase-fd", "0", "--mkfs",
                                 "ext4"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    const std::string stateFolder = runtime_ + "/marovel-open";
    const std::string file = StateFieldIn(stateFolder, "nbdFile");
    const pid_t supervisor = SupervisorOf(stateFolder);
    ASSERT_GT(supervisor, 0);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(0, kill(supervisor, SIGSTOP));
    const std::string socket = daemon_->socket();
    daemon_->Kill();
    daemon_ = std::make_unique<Daemon>(folder_, std::vector<std::string>{}, socket);
    ASSERT_EQ(0, Marovel({"image", "create", Path("other.img"), "--size", "1M"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("other.img"), "--drive", "Q"}).exitCode);

    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const std::vector<uint8_t> bytes(4096, 0x5a);
    std::vector<uint8_t> back(4096);
    // As many as the file has connections and more: none may be made anew.
    for (int attempt = 0; attempt < 8 && fd >= 0; ++attempt) {
        EXPECT_EQ(-1, pwrite(fd, bytes.data(), bytes.size(), attempt * 4096));
        EXPECT_EQ(EIO, errno) << std::strerror(errno);
        EXPECT_EQ(-1, pread(fd, back.data(), back.size(), attempt * 4096));
    }
    if (fd >= 0) {
        close(fd);
    }
    CommandResult other = Marovel({"read", "Q:", "--length", "32768", "-o", Path("other.bin")});
    ASSERT_EQ(0, other.exitCode) << other.Describe();
    EXPECT_EQ(std::vector<uint8_t>(32768, 0), ReadWholeFile(Path("other.bin"))) << "the other disk was written";

    ASSERT_EQ(0, kill(supervisor, SIGCONT));
    EXPECT_TRUE(WaitUntil([&] { return kill(supervisor, 0) != 0; })) << "the supervisor did not close";
    CommandResult listed = Marovel({"list"});
    EXPECT_TRUE(Contains(listed.out, Path("other.img"))) << "the other disk was unmounted:\n" << listed.out;
    ASSERT_EQ(0, Marovel({"unmount", "Q:"}).exitCode);
    EXPECT_EQ(0, Open({"close", dir}).exitCode);
    ExpectNothingLeft(dir);
}

// A supervisor killed outright leaves its chain behind; the next open of
// the folder finds and clears it, and opens the disk again, files intact.
TEST_F(OpenClose, AnOpenAfterTheSupervisorWasKilledClearsWhatItLeft)
{
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0", "--partition", "2", "--mkfs",
                                 "ext4"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    std::ofstream(dir + "/kept.txt") << "kept\n";
    ASSERT_EQ(0, Tool({"sync", "-f", dir + "/kept.txt"}).exitCode);
    const pid_t supervisor = SupervisorOf(runtime_ + "/marovel-open");
    ASSERT_GT(supervisor, 0);
    // The loop device the open made: a crash must not leak it, whatever
    // name the kernel gives its file once the disk file's mount is gone.
    const std::string loop = LoopDeviceOf(runtime_ + "/marovel-open");
    ASSERT_FALSE(loop.empty()) << "the open recorded no loop device";
    // Tests running beside this one attach loop devices too, and may take
    // this one's number once it is let go: the kernel's count of the
    // device's attachments tells this attachment from a later one.
    const std::string attachment = FirstLineOf("/sys/block/" + loop + "/diskseq");
    ASSERT_FALSE(attachment.empty());
    ASSERT_EQ(0, kill(supervisor, SIGKILL));
    ASSERT_TRUE(WaitUntil([&] { return kill(supervisor, 0) != 0; }));

    opened = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0"}, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_TRUE(Contains(opened.err, "cleared what an earlier open of " + dir + " left")) << opened.err;
    EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'p', 't', '\n'}), ReadWholeFile(dir + "/kept.txt"));
    CommandResult closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();
    ExpectNothingLeft(dir);
    const std::string file = FirstLineOf("/sys/block/" + loop + "/loop/backing_file");
    // Detached, or since attached again by someone else.
    const bool sameAttachment = FirstLineOf("/sys/block/" + loop + "/diskseq") == attachment;
    EXPECT_FALSE(sameAttachment && !file.empty())
        << "/dev/" << loop << " of the killed open was left attached to " << file;
    EXPECT_FALSE(Contains(file, runtime_)) << "/dev/" << loop << " still serves " << file;
}

// After a crash of the supervisor and of the daemon, a daemon started on the
// same socket may have another disk on the open's letter: the close that
// clears what the crash left unmounts only the disk of the open's own image.
TEST_F(OpenClose, ClearingAfterACrashLeavesAnotherImageOnTheLetterMounted)
{
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--drive", "Q", "--passphrase-fd", "0", "--partition",
                                 "2", "--mkfs", "ext4"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    const pid_t supervisor = SupervisorOf(runtime_ + "/marovel-open");
    ASSERT_GT(supervisor, 0);
    ASSERT_EQ(0, kill(supervisor, SIGKILL));
    ASSERT_TRUE(WaitUntil([&] { return kill(supervisor, 0) != 0; }));
    const std::string socket = daemon_->socket();
    daemon_->Kill();
    daemon_ = std::make_unique<Daemon>(folder_, std::vector<std::string>{}, socket);
    ASSERT_EQ(0, Marovel({"image", "create", Path("other.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("other.img"), "--drive", "Q"}).exitCode);

    CommandResult closed = Open({"close", dir});
    EXPECT_EQ(0, closed.exitCode) << closed.Describe();
    EXPECT_TRUE(Contains(closed.err, "left Q: mounted: it is another disk now (" + Path("other.img") + ")"))
        << closed.err;
    CommandResult listed = Marovel({"list"});
    EXPECT_TRUE(Contains(listed.out, Path("other.img"))) << "the other image was unmounted:\n" << listed.out;
    ASSERT_EQ(0, Marovel({"unmount", "Q:"}).exitCode);
    ExpectNothingLeft(dir);
}

// An image encrypted in place with its header in a file of its own opens
// with --header-file like any other: the file system made through it lies
// at the image's first byte under the header's key, so once decrypted
// through the same header the image is that file system, whole.
TEST_F(OpenClose, AnImageWithADetachedHeaderOpensWithItsHeaderFile)
{
    std::ofstream(Path("pw")) << kPassphrase << "\n";
    chmod(Path("pw").c_str(), 0600);
    std::ofstream(Path("disk.img")).close();
    fs::resize_file(Path("disk.img"), 64u << 20);
    CommandResult encrypted = Open({"image", "encrypt", Path("disk.img"), "--header-file", Path("disk.hdr"),
                                    "--new-passphrase-file", Path("pw"), "--kdf-log2n", "10"});
    ASSERT_EQ(0, encrypted.exitCode) << encrypted.Describe();
    const std::string dir = Path("files");
    fs::create_directories(dir);
    const std::vector<std::string> open = {"open",           Path("disk.img"),    dir,       "--header-file",
                                           Path("disk.hdr"), "--passphrase-file", Path("pw")};
    std::vector<std::string> first = open;
    first.insert(first.end(), {"--mkfs", "ext4"});
    CommandResult opened = Open(first);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    std::ofstream(dir + "/kept.txt") << "kept\n";
    CommandResult closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();
    CommandResult without = Open({"open", Path("disk.img"), dir, "--passphrase-file", Path("pw")});
    EXPECT_NE(0, without.exitCode) << "the image alone has no header to unlock";

    opened = Open(open);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'p', 't', '\n'}), ReadWholeFile(dir + "/kept.txt"));
    closed = Open({"close", dir});
    ASSERT_EQ(0, closed.exitCode) << closed.Describe();
    ExpectNothingLeft(dir);

    CommandResult decrypted = Open(
        {"image", "decrypt", Path("disk.img"), "--header-file", Path("disk.hdr"), "--passphrase-file", Path("pw")});
    ASSERT_EQ(0, decrypted.exitCode) << decrypted.Describe();
    ToolResult checked = Tool({"e2fsck", "-f", "-n", Path("disk.img")});
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
}

// marovel unmount of an open disk's Marovel disk names the supervisor once
// (not its file server once per connection), with its command line and folder, and what
// to run; the disk stays open, and status and list --json say where.
TEST_F(OpenClose, UnmountOfAnOpenDiskNamesItsOpenCommandAndWhatToRun)
{
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    // The open's --cache reaches its mount (the daemon's default is
    // writeback).
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--drive", "Q", "--passphrase-fd", "0", "--partition",
                                 "2", "--mkfs", "ext4", "--cache", "none"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    const pid_t supervisor = SupervisorOf(runtime_ + "/marovel-open");
    ASSERT_GT(supervisor, 0);
    CommandResult busy = Marovel({"unmount", "Q:"});
    EXPECT_EQ(kExitBusy, busy.exitCode) << busy.Describe();
    const std::string line = "pid " + std::to_string(supervisor) + ": ";
    EXPECT_TRUE(Contains(busy.err, line)) << busy.err;
    EXPECT_EQ(busy.err.find(line), busy.err.rfind(line)) << "one line per process:\n" << busy.err;
    EXPECT_TRUE(Contains(busy.err, " open " + Path("disk.img") + " " + dir)) << busy.err;
    EXPECT_TRUE(Contains(busy.err, "close it with 'marovel close " + dir + "'")) << busy.err;
    EXPECT_TRUE(fs::exists(dir + "/lost+found")) << "still open";
    CommandResult status = Open({"status", "Q:"});
    EXPECT_TRUE(Contains(status.out, "opened at:     " + dir + " (partition 2, ext4 through kernel ext4)"))
        << status.Describe();
    EXPECT_TRUE(Contains(status.out, "cache:         none (")) << status.Describe();
    // list --json names the same open disk, its Marovel disk and supervisor.
    CommandResult listed = Open({"list", "--json"});
    const nlohmann::json openDisks = nlohmann::json::parse(listed.out).at("openDisks");
    ASSERT_EQ(1u, openDisks.size()) << listed.out;
    EXPECT_EQ(dir, openDisks[0]["folder"]);
    EXPECT_EQ("\\??\\Q:\\", openDisks[0]["mountPoint"]);
    EXPECT_EQ(2, openDisks[0]["partition"]);
    EXPECT_EQ("kernel ext4", openDisks[0]["servedBy"]);
    EXPECT_EQ((nlohmann::json{{"pid", supervisor}, {"running", true}}), openDisks[0]["supervisor"]);
    CommandResult statusJson = Open({"status", "Q:", "--json"});
    EXPECT_EQ(openDisks[0], nlohmann::json::parse(statusJson.out).at("openDisk")) << statusJson.out;
    ASSERT_EQ(0, Open({"close", dir}).exitCode);
}

// A normal stop of the daemon with a disk open: the supervisor is asked to
// close first and unmounts its file system through the still-serving
// daemon, so what the file system took is in the image; the daemon then
// stops cleanly and nothing of the open is left.
TEST_F(OpenClose, TheDaemonsStopClosesOpenDisksFirstAndLosesNothing)
{
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    CommandResult opened = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0", "--partition", "2", "--mkfs",
                                 "ext4"},
                                kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    // Written, not synced: the file system holds it until its unmount.
    const std::vector<uint8_t> bytes = RandomBytes(2u << 20);
    std::ofstream(dir + "/unsynced.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    std::string log;
    EXPECT_EQ(0, daemon_->Terminate(&log)) << log;
    EXPECT_TRUE(Contains(log, "asking the open disk on")) << log;
    EXPECT_TRUE(Contains(log, "the open disks have closed")) << log;
    daemon_ = std::make_unique<Daemon>(folder_);
    ExpectNothingLeft(dir);

    opened = Open({"open", Path("disk.img"), dir, "--passphrase-fd", "0"}, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_EQ(bytes, ReadWholeFile(dir + "/unsynced.bin"));
    ASSERT_EQ(0, Open({"close", dir}).exitCode);
}

struct KilledDaemonCase {
    const char* name;
    std::vector<std::string> mode;  // the kernel's ext4 on a loop device, or fuse2fs
    // The kernel's ext4 journals, so a daemon killed under it leaves it
    // clean; fuse2fs writes no journal (it warns so at every mount), so what
    // it served is for e2fsck to repair after the kill, as after a power cut
    // and as the README tells the user. Until then fuse2fs may refuse it
    // ("Block bitmap checksum does not match bitmap": a bitmap written
    // without the group descriptor that sums it).
    bool cleanAfterTheKill;
};

void PrintTo(const KilledDaemonCase& c, std::ostream* out)
{
    *out << c.name;
}

class OpenCloseDaemonKilled : public OpenClose, public ::testing::WithParamInterface<KilledDaemonCase> {};

// A file made and held open for writing; closed at the latest when the test
// returns, so that a failed assertion leaves the file system free to unmount.
struct KeptOpen {
    explicit KeptOpen(const std::string& path) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {}
    ~KeptOpen() { Close(); }
    KeptOpen(const KeptOpen&) = delete;
    KeptOpen& operator=(const KeptOpen&) = delete;
    void Close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int fd;
};

// The daemon killed outright under an open file system: its supervisor
// notices by itself and takes the whole chain down (file system, loop
// device, the disk file's server), leaving only the note that the next close
// reads; once a daemon runs again, close says what happened, the disk opens
// again, and what was synced before the kill is there, the file system
// clean.
TEST_P(OpenCloseDaemonKilled, TheSupervisorTakesTheChainDownAndTheSyncedFilesAreThereWhenTheDaemonIsBack)
{
    const KilledDaemonCase& c = GetParam();
    if (!c.mode.empty()) {
        NBD_REQUIRE(access("/dev/fuse", R_OK | W_OK) == 0, "needs /dev/fuse");
        NBD_REQUIRE(HaveProgram("fuse2fs"), "needs fuse2fs");
    }
    MakePartitionedImage("disk.img");
    const std::string dir = Path("files");
    fs::create_directories(dir);
    std::vector<std::string> first = {"open", Path("disk.img"), dir,   "--passphrase-fd", "0", "--partition",
                                      "2",    "--mkfs",         "ext4"};
    first.insert(first.end(), c.mode.begin(), c.mode.end());
    CommandResult opened = Open(first, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    // Both files stay open until the daemon is gone. A close's FUSE release
    // reaches fuse2fs only after the close returns, and a kill in the middle
    // of fuse2fs's writes for it is past repair here: fuse2fs rewrites the
    // superblock in pieces at each change, and an ext4 this small has no
    // backup superblock for e2fsck to take in place of a torn one. So the kill
    // falls between requests, with every request of the test's answered.
    const std::vector<uint8_t> kept = RandomBytes(1u << 20);
    KeptOpen keptFile(dir + "/kept.bin");
    ASSERT_GE(keptFile.fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(kept.size()), write(keptFile.fd, kept.data(), kept.size()));
    ASSERT_EQ(0, fsync(keptFile.fd)) << std::strerror(errno);
    // Written after the last flush: lost with the daemon, which is no fault.
    const std::string late = "after the last flush\n";
    KeptOpen lateFile(dir + "/unsynced.txt");
    ASSERT_GE(lateFile.fd, 0) << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(late.size()), write(lateFile.fd, late.data(), late.size()));
    const std::string stateFolder = runtime_ + "/marovel-open";
    std::vector<pid_t> chain;
    for (const char* part : {"supervisor", "fileServer", "fsProcess"}) {
        if (pid_t pid = PidIn(stateFolder, part); pid > 0) {
            chain.push_back(pid);
        }
    }
    ASSERT_EQ(c.mode.empty() ? 2u : 3u, chain.size()) << StateTextIn(stateFolder);
    const std::string loop = LoopDeviceOf(stateFolder);
    EXPECT_EQ(c.mode.empty(), !loop.empty()) << "a loop device on the kernel's path only";

    daemon_->Kill();
    // The supervisor's unmount waits for these.
    keptFile.Close();
    lateFile.Close();
    ASSERT_TRUE(WaitUntil([&] { return kill(chain.front(), 0) != 0; }))
        << "the supervisor did not notice that the daemon had gone";
    for (pid_t pid : chain) {
        EXPECT_NE(0, kill(pid, 0)) << "pid " << pid << " of the open disk still runs after its supervisor ended";
    }
    std::ifstream mounts("/proc/mounts");
    const std::string mounted((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(Contains(mounted, " " + dir + " ")) << "the file system is still mounted";
    EXPECT_FALSE(Contains(mounted, runtime_)) << "the disk file is still mounted";
    EXPECT_FALSE(Contains(Tool({"losetup", "-a"}).out, runtime_)) << "a loop device is still attached";
    EXPECT_EQ("", StateTextIn(stateFolder)) << "the open disk's state is left";

    daemon_ = std::make_unique<Daemon>(folder_);
    CommandResult closed = Open({"close", dir});
    EXPECT_EQ(0, closed.exitCode) << closed.Describe();
    EXPECT_TRUE(Contains(closed.err, dir + " was closed already") && Contains(closed.err, "the daemon serving"))
        << closed.err;
    ExpectNothingLeft(dir);
    CommandResult again = Open({"close", dir});
    EXPECT_EQ(kExitRefused, again.exitCode) << "said once: " << again.Describe();

    if (!c.cleanAfterTheKill) {
        // The user's way: the partition out through a mount of its own,
        // e2fsck on it, and back in.
        const std::string copy = PartitionCopy("disk.img", "repaired.bin");
        ToolResult repaired = Tool({"e2fsck", "-f", "-y", copy});
        std::cout << "e2fsck -fy after the kill under fuse2fs: exit " << repaired.exitCode << "\n";
        // 0: it was clean; 1: errors corrected.
        ASSERT_TRUE(repaired.exitCode == 0 || repaired.exitCode == 1) << repaired.Describe();
        CommandResult mounted = Marovel({"mount", Path("disk.img"), "--drive", "K", "--passphrase-fd", "0"}, kInput);
        ASSERT_EQ(0, mounted.exitCode) << mounted.Describe();
        CommandResult written = Marovel({"write", "K:", "--offset", std::to_string(kPartition2Offset), "-i", copy});
        EXPECT_EQ(0, written.exitCode) << written.Describe();
        ASSERT_EQ(0, Marovel({"unmount", "K:"}).exitCode);
    }
    std::vector<std::string> reopen = {"open", Path("disk.img"), dir, "--passphrase-fd", "0"};
    reopen.insert(reopen.end(), c.mode.begin(), c.mode.end());
    opened = Open(reopen, kInput);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_EQ(kept, ReadWholeFile(dir + "/kept.bin"));
    ASSERT_EQ(0, Open({"close", dir}).exitCode);
    ExpectNothingLeft(dir);
    ToolResult checked = Tool({"e2fsck", "-f", "-n", PartitionCopy("disk.img", "partition.bin")});
    EXPECT_EQ(0, checked.exitCode) << checked.Describe();
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenCloseDaemonKilled,
                         ::testing::Values(KilledDaemonCase{"kernel", {}, true},
                                           KilledDaemonCase{"fuse", {"--fuse"}, false}),
                         [](const ::testing::TestParamInfo<KilledDaemonCase>& info) { return info.param.name; });

// An ordinary user: where /dev/fuse is closed to them (mode 0600 here) the
// open is refused at once, naming /dev/fuse, and nothing is mounted; where
// it is open, the user's own FUSE chain works. --kernel is refused either
// way, suggesting FUSE only where the user may use it.
TEST_F(OpenClose, AnOrdinaryUsersOpenWorksThroughFuseOrIsRefusedNamingDevFuse)
{
    const RunAs dev{1001, 1001, {}};
    CreateEncryptedImage("user.img", "32M", kPassphrase, dev);
    GiveTo("user.img", dev);
    const std::string dir = Path("user-files");
    const std::string runtime = Path("user-runtime");
    fs::create_directories(dir);
    fs::create_directories(runtime);
    ASSERT_EQ(0, chown(dir.c_str(), dev.uid, dev.gid));
    ASSERT_EQ(0, chown(runtime.c_str(), dev.uid, dev.gid));
    ASSERT_EQ(0, chmod(runtime.c_str(), 0700));
    const bool fuseOpen =
        RunTool(ToolCall{{"test", "-r", "/dev/fuse", "-a", "-w", "/dev/fuse"}, dev, -1}, folder_).exitCode == 0;
    // --kernel is root's; the refusal suggests only a way this user has.
    CommandResult kernel = Open({"open", Path("user.img"), dir, "--passphrase-fd", "0", "--kernel"}, kInput, dev,
                                runtime);
    EXPECT_EQ(kExitRefused, kernel.exitCode) << kernel.Describe();
    EXPECT_TRUE(Contains(kernel.err, "--kernel needs root")) << kernel.err;
    EXPECT_EQ(fuseOpen, Contains(kernel.err, "open through FUSE (the default)")) << kernel.err;
    if (!fuseOpen) {
        EXPECT_TRUE(Contains(kernel.err, "/dev/fuse is mode 0600): run marovel open as root")) << kernel.err;
    }
    CommandResult opened = Open({"open", Path("user.img"), dir, "--passphrase-fd", "0", "--mkfs", "ext4"}, kInput, dev,
                                runtime);
    if (!fuseOpen) {
        std::cout << "/dev/fuse is closed to ordinary users here: the refusal is what is checked\n";
        EXPECT_EQ(kExitRefused, opened.exitCode) << opened.Describe();
        EXPECT_TRUE(Contains(opened.err, "/dev/fuse is mode 0600")) << opened.err;
        CommandResult listed = Marovel({"list"});
        EXPECT_TRUE(Contains(listed.out, "no disks are mounted")) << listed.Describe();
        return;
    }
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_TRUE(Contains(opened.err, "fuse2fs (FUSE)")) << opened.err;
    const std::vector<uint8_t> bytes = RandomBytes(100000);
    WriteFile("user-file.bin", bytes);
    ToolResult copied = RunTool(ToolCall{{"cp", Path("user-file.bin"), dir + "/"}, dev, -1}, folder_);
    EXPECT_EQ(0, copied.exitCode) << copied.Describe();
    ASSERT_EQ(0, Open({"close", dir}, "", dev, runtime).exitCode);
    opened = Open({"open", Path("user.img"), dir, "--passphrase-fd", "0"}, kInput, dev, runtime);
    ASSERT_EQ(0, opened.exitCode) << opened.Describe();
    EXPECT_EQ(bytes, ReadWholeFile(dir + "/user-file.bin"));
    CommandResult closed = Open({"close", dir}, "", dev, runtime);
    EXPECT_EQ(0, closed.exitCode) << closed.Describe();
}

}  // namespace
}  // namespace marovel::test
