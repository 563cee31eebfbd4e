// The daemon as a service: it takes the socket systemd passes (socket
// activation), and its log names every mount, unmount, open of a disk and
// refusal with its level, the time, the client, the target and the status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "cli/backend/daemon_backend.h"
#include "cli/naming/user_accounts.h"
#include "tests/cli/end_to_end_support.h"

namespace marovel::test {
namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(DaemonServiceConcurrency, TakesTheListeningSocketSystemdPassesAndLeavesItInPlace)
{
    char pattern[] = "/tmp/marovel-activation-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    const std::string path = folder + "/activated.sock";
    const std::string logPath = folder + "/daemon.log";

    // What systemd does for a socket unit: bind and listen, then start the
    // service with the socket as descriptor 3 and LISTEN_FDS/LISTEN_PID set.
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 8));
    pid_t pid = fork();
    if (pid == 0) {
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDERR_FILENO);
        dup2(listener, 3);
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        // A --socket it cannot use, so a daemon that ignored the passed
        // socket would fail to start rather than listen elsewhere.
        execl(MAROVEL_BINARY, "marovel", "daemon", "--socket", "/nonexistent/folder/x.sock", "--clock-speedup", "1000",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Only the daemon holds the socket now: if it dies, connecting fails.
    close(listener);

    std::string version;
    ASSERT_TRUE(WaitUntil([&] {
        try {
            backend::DaemonBackend client(path);
            version = client.Describe();
            return true;
        } catch (const backend::TransportError&) {
            return waitpid(pid, nullptr, WNOHANG) != 0;  // gave up: it ended
        }
    }));
    EXPECT_FALSE(version.empty()) << "the daemon never served the passed socket:\n" << Slurp(logPath);
    CommandResult listed = RunMarovel(Invocation{{"list", "--socket", path}, "", {}, {}}, folder);
    EXPECT_EQ(0, listed.exitCode) << listed.Describe();

    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(logPath);
    EXPECT_NE(std::string::npos, Slurp(logPath).find("the socket systemd passed")) << Slurp(logPath);
    EXPECT_EQ(0, access(path.c_str(), F_OK)) << "the socket is systemd's to remove";
    std::filesystem::remove_all(folder);
}

// The daemon's standard error where no journal listens (as here): the
// journal export format, one FIELD=value line each, an empty line after
// each entry.
using LogEntryFields = std::map<std::string, std::string>;

std::vector<LogEntryFields> ExportEntries(const std::string& log, std::vector<std::string>* strayLines)
{
    std::vector<LogEntryFields> entries(1);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            entries.emplace_back();
            continue;
        }
        const size_t equals = line.find('=');
        const std::string name = line.substr(0, equals);
        if (equals == std::string::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return std::isupper(c) || c == '_'; })) {
            strayLines->push_back(line);
            continue;
        }
        entries.back()[name] = line.substr(equals + 1);
    }
    std::erase_if(entries, [](const LogEntryFields& entry) { return entry.empty(); });
    return entries;
}

// What a client's entry says after "pid N (user)[, administrator]: ".
std::string Event(const LogEntryFields& entry)
{
    auto message = entry.find("MESSAGE");
    const size_t colon = message == entry.end() ? std::string::npos : message->second.find(": ");
    return colon == std::string::npos ? std::string() : message->second.substr(colon + 2);
}

using DaemonLogConcurrency = EndToEnd;

TEST_F(DaemonLogConcurrency, EachEventHasItsLevelClientTargetImageAndStatusAndNoClientWritesALine)
{
    // A file name with a newline and what a forged entry would say after it.
    const std::string forged = "x.img\nMESSAGE=pid 1 (root): unmount E: => STATUS_SUCCESS (0x00000000)\nPRIORITY=6";
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"image", "create", Path(forged), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    ASSERT_EQ(0, Marovel({"read", "E:", "--length", "4096", "-o", Path("x")}).exitCode);
    ASSERT_EQ(3, Marovel({"unmount", "Q:"}).exitCode);
    ASSERT_EQ(3, Marovel({"read", "\\Device\\MarovelDiskVolume9", "-o", Path("x")}).exitCode);
    ASSERT_EQ(3, Marovel({"mount", Path(forged), "--drive", "E", "--cache", "none"}).exitCode);  // E: is taken
    {
        // An Open path with control characters, sent as any client may.
        backend::DaemonBackend client(daemon_->socket());
        backend::Handle handle = 0;
        EXPECT_FALSE(NT_SUCCESS(client.Open(u"\\??\\C:\\no\r\nMESSAGE=forged\x1b[2J", GENERIC_READ, &handle)));
    }
    ASSERT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
    // A second daemon on the same socket: refused, a failure in its log.
    CommandResult second = RunMarovel(Invocation{{"daemon", "--socket", daemon_->socket()}, "", {}, {}}, folder_);
    EXPECT_EQ(3, second.exitCode) << second.Describe();

    std::vector<std::string> stray;
    std::vector<LogEntryFields> entries = ExportEntries(daemon_->Log(), &stray);
    EXPECT_TRUE(stray.empty()) << "lines that are no field of an entry:\n" << daemon_->Log();
    std::vector<LogEntryFields> secondEntries = ExportEntries(second.err, &stray);
    EXPECT_TRUE(stray.empty()) << second.err;

    std::string image = "\\??\\C:" + Path("plain.img");
    std::replace(image.begin(), image.end(), '/', '\\');
    std::string forgedImage = "\\??\\C:" + Path(
                                               "x.img\\x0AMESSAGE=pid 1 (root): unmount E: => STATUS_SUCCESS "
                                               "(0x00000000)\\x0APRIORITY=6");
    std::replace(forgedImage.begin(), forgedImage.end(), '/', '\\');
    const std::string uid = std::to_string(geteuid());
    struct Case {
        std::string message;  // a part of MESSAGE
        std::string priority;
        std::string target, image, status;  // "" where the entry has no such field
    } cases[] = {
        // The daemon's --cache where the mount asked for none; what it asked
        // for otherwise, also when refused.
        {"mount " + image + " on E: (cache writeback) => STATUS_SUCCESS (0x00000000)", "6", "E:", image,
         "STATUS_SUCCESS"},
        {"open \\\\.\\E: for reading: STATUS_SUCCESS", "6", "\\\\.\\E:", "", "STATUS_SUCCESS"},
        {"unmount Q: => STATUS_", "4", "Q:", "", ""},
        {"open \\Device\\MarovelDiskVolume9 for reading refused: STATUS_", "4", "\\Device\\MarovelDiskVolume9", "", ""},
        // What a client supplies stays inside its own entry, escaped.
        {"mount " + forgedImage + " on E: (cache none) => STATUS_OBJECT_NAME_COLLISION", "4", "E:", forgedImage,
         "STATUS_OBJECT_NAME_COLLISION"},
        {"open \\??\\C:\\no\\x0D\\x0AMESSAGE=forged\\x1B[2J for reading refused: ", "4",
         "\\??\\C:\\no\\x0D\\x0AMESSAGE=forged\\x1B[2J", "", ""},
        {"unmount E: => STATUS_SUCCESS (0x00000000)", "6", "E:", "", "STATUS_SUCCESS"},
    };
    for (const Case& c : cases) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const LogEntryFields& entry) { return Event(entry).rfind(c.message, 0) == 0; });
        ASSERT_NE(entries.end(), found) << c.message << "\n" << daemon_->Log();
        LogEntryFields entry = *found;
        EXPECT_EQ(c.priority, entry["PRIORITY"]) << c.message;
        EXPECT_EQ("marovel", entry["SYSLOG_IDENTIFIER"]) << c.message;
        EXPECT_EQ(uid, entry["MAROVEL_UID"]) << c.message;
        EXPECT_FALSE(entry["MAROVEL_PID"].empty()) << c.message;
        EXPECT_FALSE(entry["__REALTIME_TIMESTAMP"].empty()) << c.message;
        EXPECT_EQ(c.target, entry["MAROVEL_TARGET"]) << c.message;
        EXPECT_EQ(c.image, entry["MAROVEL_IMAGE"]) << c.message;
        if (!c.status.empty()) {
            EXPECT_EQ(c.status, entry["MAROVEL_STATUS"]) << c.message;
        } else {
            EXPECT_EQ(0u, entry["MAROVEL_STATUS"].rfind("STATUS_", 0)) << c.message;
        }
        EXPECT_NE(std::string::npos, entry["MESSAGE"].find("pid " + entry["MAROVEL_PID"] + " (")) << c.message;
    }
    // No entry was forged: the only "unmount E: => STATUS_SUCCESS" is the
    // real one, and nothing else claims to be pid 1.
    EXPECT_EQ(1, std::count_if(entries.begin(), entries.end(),
                               [](const LogEntryFields& entry) {
                                   return Event(entry).rfind("unmount E: => STATUS_SUCCESS", 0) == 0;
                               }))
        << daemon_->Log();
    EXPECT_EQ(0, std::count_if(entries.begin(), entries.end(), [](LogEntryFields& entry) {
                  return entry["MESSAGE"] == "forged" || entry["MESSAGE"].rfind("pid 1 ", 0) == 0 ||
                         entry["PRIORITY"].empty();
              }));
    // The daemon's own failure is LOG_ERR.
    EXPECT_TRUE(std::any_of(secondEntries.begin(), secondEntries.end(), [](LogEntryFields& entry) {
        return entry["PRIORITY"] == "3" &&
               entry["MESSAGE"].find("another daemon is already listening") != std::string::npos;
    })) << second.err;
}

}  // namespace
}  // namespace marovel::test
