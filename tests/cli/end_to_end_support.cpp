/*
 * Gives each test its own folder under /tmp with a daemon started on it, and runs commands against
 * that daemon's socket. SetUp fills folder_ before it makes daemon_ from it, and Command reads the
 * socket from daemon_, so commands can be built only between SetUp and TearDown.
 * CreateEncryptedImage goes through Marovel, and Marovel through Command, so they share one socket
 * and one runtime folder per user. The free functions keep no state: they probe O_DIRECT, poll for
 * a condition, and read, make or print bytes for comparison.
 */
#include "tests/cli/end_to_end_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace marovel::test {

void EndToEnd::SetUp()
{
    // Must be a writable array: mkdtemp puts the unique name over the X's in place.
    char pattern[] = "/tmp/marovel-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Ordinary users' commands create and read files here too.
    ASSERT_EQ(0, chmod(folder_.c_str(), 0777));
    // Beside the folder, so that tests that count the folder's files do not
    // see them; each user's own is made at its first command.
    ASSERT_EQ(0, mkdir(RuntimeFolders().c_str(), 0755));
    // DaemonArguments is virtual and is called here, not in a constructor, so a derived fixture's
    // override takes effect.
    daemon_ = std::make_unique<Daemon>(folder_, DaemonArguments());
}

void EndToEnd::TearDown()
{
    // Null when an assertion ended SetUp early, as gtest still runs TearDown then. The daemon is
    // stopped before its folder is removed.
    if (daemon_) {
        std::string log;
        int code = daemon_->Terminate(&log);
        EXPECT_EQ(0, code) << "the daemon did not stop cleanly:\n" << log;
        daemon_.reset();
    }
    std::filesystem::remove_all(folder_);
    std::filesystem::remove_all(RuntimeFolders());
}

Invocation EndToEnd::Command(std::vector<std::string> arguments, const std::string& input,
                             std::optional<RunAs> as) const
{
    arguments.push_back("--socket");
    arguments.push_back(daemon_->socket());
    // A runtime folder of the test's own for each user, so that what other
    // runs left in a user's shared one (the open disks list and status
    // show) never reaches this test's output.
    const uid_t uid = as ? as->uid : geteuid();
    const std::string runtime = RuntimeFolders() + "/" + std::to_string(uid);
    // mkdir succeeds only for a uid's first command, so the chown happens once. Without it a
    // folder made by root with mode 0700 would be closed to the user the command runs as.
    if (mkdir(runtime.c_str(), 0700) == 0 && as && geteuid() == 0) {
        EXPECT_EQ(0, chown(runtime.c_str(), as->uid, as->gid)) << runtime;
    }
    return Invocation{std::move(arguments), input, std::move(as), {{"XDG_RUNTIME_DIR", runtime}}};
}

CommandResult EndToEnd::Marovel(std::vector<std::string> arguments, const std::string& input, std::optional<RunAs> as)
{
    return RunMarovel(Command(std::move(arguments), input, std::move(as)), folder_);
}

bool DirectIoWorksIn(const std::string& folder)
{
    const std::string probe = folder + "/direct-io-probe";
    // O_EXCL keeps the probe from opening, and then unlinking, a file that was already there. An
    // open that fails for another reason also reads as no.
    int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_RDWR | O_DIRECT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    return fd >= 0;
}

std::optional<bool> DaemonOpensDirect(pid_t pid, const std::string& path)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::optional<bool> direct;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        std::error_code unreadable;
        // A descriptor may close after it was listed; the link then reads as an empty path and is
        // skipped. The comparison is by text, so `path` must be spelled as the kernel shows it.
        if (std::filesystem::read_symlink(entry.path(), unreadable) != path) {
            continue;
        }
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string field;
        while (info >> field) {
            if (field != "flags:") {
                continue;
            }
            std::string octal;
            info >> octal;
            // The kernel prints the flags in octal. On x86-64 O_DIRECT is 040000, so 0140002 has
            // it and 0100002 does not.
            const bool thisOne = (std::stol(octal, nullptr, 8) & O_DIRECT) != 0;
            if (direct && *direct != thisOne) {
                return std::nullopt;
            }
            direct = thisOne;
            break;
        }
    }
    return direct;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    // In one read: a character at a time through a stream iterator takes
    // seconds for a disk image in the unoptimised sanitizer builds.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file's size.
    std::vector<uint8_t> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // gcount drops the tail after a short read, and is zero when the open failed.
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

void EndToEnd::WriteFile(const std::string& name, const std::vector<uint8_t>& bytes, mode_t mode)
{
    std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    // A new file gets 0666 less the umask and an existing one keeps its mode, so the mode is set
    // explicitly.
    chmod(Path(name).c_str(), mode);
}

std::vector<uint8_t> EndToEnd::ReadFile(const std::string& name) const
{
    return ReadWholeFile(Path(name));
}

void EndToEnd::GiveTo(const std::string& name, const RunAs& user)
{
    ASSERT_EQ(0, chown(Path(name).c_str(), user.uid, user.gid));
}

void EndToEnd::CreateEncryptedImage(const std::string& name, const std::string& size, const std::string& passphrase,
                                    std::optional<RunAs> as)
{
    // The passphrase goes in as a line on standard input, descriptor 0. A log2n of 12 means N =
    // 4096.
    CommandResult created = Marovel({"image", "create", Path(name), "--size", size, "--encrypt", "--kdf-log2n", "12",
                                     "--passphrase-fd", "0"},
                                    passphrase + "\n", std::move(as));
    ASSERT_EQ(0, created.exitCode) << created.Describe();
}

bool WaitUntil(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

std::vector<uint8_t> Pattern(size_t length, uint8_t salt)
{
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) {
        // The second term shifts each 4096-byte block: with salt 0, byte 0 is 0 and byte 4096 is
        // (28672 + 13) % 251 = 71. The pattern repeats after 251 blocks, and salts 251 to 255 give
        // the same bytes as 0 to 4.
        data[i] = static_cast<uint8_t>((i * 7 + (i >> 12) * 13 + salt) % 251);
    }
    return data;
}

std::string HexOf(const uint8_t* data, size_t size)
{
    std::string text;
    // Two digits and the terminator.
    char digits[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", data[i]);
        text += digits;
    }
    return text;
}

}  // namespace marovel::test
