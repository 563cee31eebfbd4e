// The daemon as a service: it takes the socket systemd passes (socket
// activation), and its log names every mount, unmount and refusal with the
// time, the client and the status.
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
#include <sstream>

#include "cli/backend/daemon_backend.h"
#include "cli/serving/user_accounts.h"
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

using DaemonLogConcurrency = EndToEnd;

TEST_F(DaemonLogConcurrency, EveryMountUnmountAndRefusalIsLoggedWithTimeClientTargetAndStatus)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    ASSERT_EQ(3, Marovel({"unmount", "Q:"}).exitCode);
    ASSERT_EQ(3, Marovel({"read", "\\Device\\MarovelDiskVolume9", "-o", Path("x")}).exitCode);
    ASSERT_EQ(0, Marovel({"unmount", "--all"}).exitCode);

    // Each event on a line of its own: the time, the client, the target and
    // the status.
    auto logged = [&](const std::string& event) {
        std::istringstream lines(daemon_->Log());
        for (std::string line; std::getline(lines, line);) {
            const bool timed = line.size() > 21 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                               line[13] == ':' && line[16] == ':' && line[19] == 'Z' &&
                               std::isdigit(static_cast<unsigned char>(line[0])) &&
                               std::isdigit(static_cast<unsigned char>(line[18]));
            const std::string client = " marovel daemon: pid ";
            if (timed && line.compare(20, client.size(), client) == 0 &&
                line.find(" (" + serving::UserName(geteuid()) + ")") != std::string::npos &&
                line.find(event) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const std::string image = "\\??\\C:" + Path("plain.img");
    std::string objectPath = image;
    std::replace(objectPath.begin(), objectPath.end(), '/', '\\');
    for (const std::string& event : {"mount " + objectPath + " on E: => STATUS_SUCCESS (0x00000000)",
                                     std::string("unmount Q: => STATUS_INVALID_PARAMETER (0xC000000D)"),
                                     std::string("open \\Device\\MarovelDiskVolume9 refused: STATUS_"),
                                     std::string("unmount E: => STATUS_SUCCESS (0x00000000)")}) {
        EXPECT_TRUE(logged(event)) << event << "\n" << daemon_->Log();
    }
}

}  // namespace
}  // namespace marovel::test
