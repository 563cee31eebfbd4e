// How many times the image key is copied between the secret the user gives
// (a passphrase file or a key file) and the driver's key object, counted by
// the key census (host/pool/key_census.h) rather than by reading the code.
// The command's side (mount, then unmount) and the daemon's (a served
// connection, the host and the driver) each run in a process of its own,
// this test binary started again, talking over a Unix socket as they do in
// use; each binds every library at start, as the daemon's unit has it
// (LD_BIND_NOW). Each side's count is printed, and a copy added anywhere on
// the way fails the test. Afterwards neither process holds the key anywhere
// in its memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/backend/daemon_backend.h"
#include "cli/backend/in_process_host.h"
#include "cli/commands/commands.h"
#include "cli/daemon/connection.h"
#include "cli/daemon/peer_identity.h"
#include "cli/image/image_file.h"
#include "cli/image/key_file.h"
#include "cli/image/key_wrap.h"
#include "cli/ui/console.h"
#include "control/marovel_public.h"
#include "host/test_control.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

// The copies each side makes today. The command: the key as it was
// unlocked (the buffer the key slot was decrypted or the key file read
// into, kept as the key), the mount record on the stack, the frame it
// sends. The daemon: the frame it receives, the I/O manager's system buffer,
// the driver's mount parameters. A change that adds one fails here; one that
// removes one lowers the figure.
constexpr size_t kCommandCopies = 3;
constexpr size_t kDaemonCopies = 3;

// Which mapping of this process holds `p`, by its name in /proc/self/maps
// ([heap], [stack]; a thread's stack or the pool is an unnamed mapping).
std::string MappingOf(const void* p)
{
    std::ifstream maps("/proc/self/maps");
    const auto address = reinterpret_cast<uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0;
        unsigned long end = 0;
        char name[256] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %255s", &start, &end, name) >= 2 && address >= start &&
            address < end) {
            return name[0] != '\0' ? name : "an unnamed mapping";
        }
    }
    return "no mapping";
}

struct SideCount {
    size_t copies = 0;
    std::string described;  // one line per copy
    size_t leftInMemory = 0;
};

SideCount CountArmedCensus()
{
    SideCount count;
    for (const host::pool::KeyCopy& copy : host::pool::KeyCensus()) {
        ++count.copies;
        count.described += "    " +
                           std::string(copy.wiped ? "a buffer of " + std::to_string(copy.bufferBytes) + " bytes, wiped"
                                                  : "never seen wiped") +
                           (copy.aliveAtKeyObject ? ", alive when the key object was made" : "") + ", in " +
                           MappingOf(copy.address) + "\n";
    }
    for (const void* place : host::pool::FindKeyInProcessMemory()) {
        ++count.leftInMemory;
        count.described += "    still there at the end, in " + MappingOf(place) + "\n";
    }
    return count;
}

// Set in the environment of a side's process: "daemon LISTENER DONE REPORT
// KEY LOST" or "command REPORT KEY HEADER FOLDER LOST" (descriptors, the
// masked key in hexadecimal, 1 for a passphrase header, the test's folder,
// 1 for a daemon that is lost during the mount).
constexpr const char* kSide = "MAROVEL_TEST_KEY_COPIES_SIDE";

std::vector<uint8_t> FromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The census of this side, up `report`; then the process ends.
[[noreturn]] void ReportAndExit(int report)
{
    SideCount count = CountArmedCensus();
    std::string text = std::to_string(count.copies) + " " + std::to_string(count.leftInMemory) + "\n" + count.described;
    (void)!write(report, text.data(), text.size());
    _exit(0);
}

SideCount ReadReport(int report)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(report, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    SideCount count;
    std::istringstream lines(text);
    if (!(lines >> count.copies >> count.leftInMemory)) {
        count.copies = count.leftInMemory = SIZE_MAX;
        count.described = "    no census came\n";
        return count;
    }
    lines.ignore(1);
    count.described.assign(std::istreambuf_iterator<char>(lines), {});
    return count;
}

// The daemon's side: an in-process host with the driver loaded serves the
// connections of `listener` one after the other until `done` is closed. A
// lost daemon ends its process once the mount has reached the driver's key.
[[noreturn]] void ServeAsDaemon(std::istringstream& side)
{
    int listener = -1;
    int done = -1;
    int report = -1;
    std::string key;
    int lost = 0;
    side >> listener >> done >> report >> key >> lost;
    std::vector<uint8_t> maskedKey = FromHex(key);
    host::pool::ArmKeyCensus(maskedKey.data(), maskedKey.size());
    if (lost != 0) {
        host::fault::HoldOnCall("BCryptGenerateSymmetricKey", 1);
        std::thread([] { _exit(host::fault::WaitUntilHeld("BCryptGenerateSymmetricKey") ? 0 : 4); }).detach();
    }
    {
        backend::InProcessHost machine;
        for (;;) {
            pollfd waits[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
            if (poll(waits, 2, 60000) <= 0 || waits[1].revents != 0) {
                break;
            }
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::optional<daemon::Peer> peer = fd < 0 ? std::nullopt : daemon::ReadPeer(fd);
            if (!peer) {
                break;
            }
            auto identity = daemon::IdentityOf(*peer, std::nullopt);
            daemon::Connection connection(fd, machine.hub(), std::move(*peer), std::move(identity),
                                          std::chrono::seconds(60), [](daemon::LogEntry) {});
            connection.Serve();
        }
    }
    ReportAndExit(report);
}

// The command's side: `marovel mount IMAGE --drive E` with the passphrase
// file or the key file, then `marovel unmount E:`, through the daemon; or a
// mount that fails as the daemon is lost.
[[noreturn]] void MountAsCommand(std::istringstream& side)
{
    int report = -1;
    std::string key;
    int header = 0;
    std::string folder;
    int lost = 0;
    side >> report >> key >> header >> folder >> lost;
    std::vector<uint8_t> maskedKey = FromHex(key);
    host::pool::ArmKeyCensus(maskedKey.data(), maskedKey.size());
    bool mounted = false;
    {
        std::ostringstream out;
        std::ostringstream err;
        ui::Console console{out, err, false};
        backend::DaemonBackend client(folder + "/daemon.sock");
        commands::MountOptions mount;
        mount.image = folder + "/disk.img";
        mount.drive = 'E';
        if (header != 0) {
            mount.passphrase.file = folder + "/passphrase";
        } else {
            mount.keyFile = folder + "/key";
        }
        commands::UnmountOptions unmount;
        unmount.target = "E:";
        if (lost != 0) {
            try {
                commands::RunMount(client, console, mount);
            } catch (const backend::TransportError&) {
                mounted = true;  // as it should: the daemon is gone
            }
        } else {
            mounted = commands::RunMount(client, console, mount) == 0 &&
                      commands::RunUnmount(client, console, unmount) == 0;
        }
        if (!mounted) {
            std::cerr << err.str();
        }
    }
    if (!mounted) {
        _exit(3);
    }
    ReportAndExit(report);
}

// Runs this test again as one side, in a child that keeps `kept` open and
// binds every library at start; its gtest output goes nowhere.
pid_t StartSide(const std::string& side, std::initializer_list<int> kept)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::string sideVariable = std::string(kSide) + "=" + side;
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    char bindNow[] = "LD_BIND_NOW=1";
    environment.push_back(bindNow);
    environment.push_back(sideVariable.data());
    environment.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* arguments[] = {self, filter.data(), nullptr};
    pid_t child = fork();
    if (child == 0) {
        for (int fd : kept) {
            fcntl(fd, F_SETFD, 0);
        }
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        execve(self, arguments, environment.data());
        _exit(127);
    }
    return child;
}

// Waits for a side; false, with a failure naming it, unless it exited 0.
bool Ended(pid_t child, const char* side)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the " << side << "'s side ended with status " << status;
        return false;
    }
    return true;
}

class KeyCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/marovel-key-copies-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string Path(const std::string& name) const { return (folder_ / name).string(); }

    // A new encrypted image: behind a version-2 passphrase header, or
    // headerless with its key file. Its AES key comes back masked for the
    // census. Made in a child process of its own, so that neither side
    // starts with what making the image left in memory.
    std::vector<uint8_t> MakeImage(bool header)
    {
        int channel[2];
        if (pipe2(channel, O_CLOEXEC) != 0) {
            return {};
        }
        pid_t maker = fork();
        if (maker == 0) {
            close(channel[0]);
            std::vector<uint8_t> masked = MakeImageHere(header);
            (void)!write(channel[1], masked.data(), masked.size());
            _exit(0);
        }
        close(channel[1]);
        std::vector<uint8_t> masked(MAROVEL_AES_KEY_BYTES);
        ssize_t got = maker < 0 ? -1 : read(channel[0], masked.data(), masked.size());
        close(channel[0]);
        int status = 0;
        if (maker > 0) {
            waitpid(maker, &status, 0);
        }
        if (got != static_cast<ssize_t>(masked.size())) {
            ADD_FAILURE() << "the image could not be made";
            return {};
        }
        return masked;
    }
    std::vector<uint8_t> MakeImageHere(bool header)
    {
        image::ImageKey key = image::ImageKey::Random();
        image::SecretBytes passphrase("correct horse", 13);
        image::CreateImageOptions options;
        options.path = Path("disk.img");
        options.size = 16 * 4096;
        options.kind = header ? image::ImageKind::Passphrase : image::ImageKind::RawKey;
        options.passphrase = &passphrase;
        options.scrypt.n = uint64_t{1} << 10;
        options.key = &key;
        options.fill = false;
        options.headerVersion = 2;
        image::CreateImage(options);
        if (header) {
            std::ofstream(Path("passphrase")) << "correct horse";
            std::filesystem::permissions(Path("passphrase"), std::filesystem::perms::owner_read);
        } else {
            image::WriteKeyFile(Path("key"), key);
        }
        std::vector<uint8_t> masked(key.aesKey().begin(), key.aesKey().end());
        for (uint8_t& byte : masked) {
            byte ^= host::pool::kKeyCensusMask;
        }
        return masked;
    }

    // Mounts the image on E: and unmounts it again: the command's side and
    // the daemon's each in a process of its own, each with its census armed.
    // A lost daemon ends during the mount and reports nothing.
    void MountAndUnmount(bool header, bool lost, SideCount* command, SideCount* daemon)
    {
        std::vector<uint8_t> maskedKey = MakeImage(header);
        ASSERT_FALSE(maskedKey.empty());
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, Path("daemon.sock").c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, listen(listener, 4));
        int done[2];
        int daemonReport[2];
        int commandReport[2];
        ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(daemonReport, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(commandReport, O_CLOEXEC));
        const std::string key = HexOf(maskedKey.data(), maskedKey.size());
        pid_t daemonSide = StartSide("daemon " + std::to_string(listener) + " " + std::to_string(done[0]) + " " +
                                         std::to_string(daemonReport[1]) + " " + key + (lost ? " 1" : " 0"),
                                     {listener, done[0], daemonReport[1]});
        close(listener);
        close(done[0]);
        close(daemonReport[1]);
        pid_t commandSide = StartSide("command " + std::to_string(commandReport[1]) + " " + key + " " +
                                          (header ? "1 " : "0 ") + folder_.string() + (lost ? " 1" : " 0"),
                                      {commandReport[1]});
        close(commandReport[1]);
        *command = ReadReport(commandReport[0]);
        close(commandReport[0]);
        // The daemon's side reports once the command's connection is gone
        // and nothing more is to come.
        close(done[1]);
        *daemon = ReadReport(daemonReport[0]);
        close(daemonReport[0]);
        Ended(commandSide, "command");
        Ended(daemonSide, "daemon");
    }

    // In a side's process, plays that side and ends the process.
    void PlaySideIfAsked()
    {
        if (const char* role = std::getenv(kSide)) {
            std::filesystem::remove_all(folder_);  // this run's own, unused
            std::istringstream side(role);
            std::string which;
            side >> which;
            if (which == "daemon") {
                ServeAsDaemon(side);
            }
            MountAsCommand(side);
        }
    }

    std::filesystem::path folder_;
};

TEST_F(KeyCopies, FromTheSecretToTheKeyObjectEachSideMakesItsKnownNumberOfCopiesAndLeavesNone)
{
    PlaySideIfAsked();
    struct Case {
        const char* name;
        bool header;
    };
    for (const Case& c : {Case{"a passphrase header", true}, Case{"a key file", false}}) {
        SCOPED_TRACE(c.name);
        SideCount command;
        SideCount daemon;
        MountAndUnmount(c.header, false, &command, &daemon);
        std::filesystem::remove(Path("disk.img"));
        std::filesystem::remove(Path("daemon.sock"));
        std::cout << "image key copies, unlocked from " << c.name << ": command " << command.copies << ", daemon "
                  << daemon.copies << "\n  command:\n"
                  << command.described << "  daemon:\n"
                  << daemon.described;
        EXPECT_EQ(kCommandCopies, command.copies) << command.described;
        EXPECT_EQ(kDaemonCopies, daemon.copies) << daemon.described;
        EXPECT_EQ(0u, command.leftInMemory) << "the command's memory still holds the key";
        EXPECT_EQ(0u, daemon.leftInMemory) << "the daemon's memory still holds the key";
    }
}

// A daemon lost while the mount is with the driver: the command's call
// throws, and on the way out every copy the command made is wiped all the
// same (the mount record on the stack by its own scope, the frame by the
// backend's handler, the key by its owner).
TEST_F(KeyCopies, ACommandWhoseDaemonIsLostDuringTheMountWipesEachCopyItMade)
{
    PlaySideIfAsked();
    SideCount command;
    SideCount daemon;
    MountAndUnmount(true, true, &command, &daemon);
    std::cout << "image key copies of a mount whose daemon is lost: command " << command.copies << "\n"
              << command.described;
    EXPECT_EQ(kCommandCopies, command.copies) << command.described;
    EXPECT_EQ(0u, command.leftInMemory) << "the command's memory still holds the key";
}

}  // namespace
}  // namespace marovel::test
