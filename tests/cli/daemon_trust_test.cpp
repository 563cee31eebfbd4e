// Whom the command line and the nbdkit plugin talk to: another user's fake
// daemon, planted at every name a client may try, receives nothing (no
// Hello, no key), and the client says why it refused. The daemon, for its
// part, never takes over or removes another user's socket, and removes the
// socket and folder it made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/cli/cli_process.h"
#include "tests/cli/end_to_end_support.h"
#include "tests/support/daemon_start.h"

namespace marovel::test {
namespace {

const RunAs kVictim{1001, 1001, {}};
const RunAs kAttacker{1002, 1002, {}};

// What the fake daemon saw: how many connected and how many bytes they sent.
struct Received {
    uint32_t connections = 0;
    uint32_t bytes = 0;
};

// A listener run by the attacker at `path` (or, with asAttacker false, by
// this process's own user), in a child process, that records every byte any
// client sends it and answers nothing.
class FakeDaemon {
public:
    explicit FakeDaemon(const std::string& path, bool asAttacker = true) : path_(path), asAttacker_(asAttacker)
    {
        int ready[2];
        int stop[2];
        int result[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stop[1]);
            close(result[0]);
            Serve(ready[1], stop[0], result[1]);
        }
        close(ready[1]);
        close(stop[0]);
        close(result[1]);
        stop_ = stop[1];
        result_ = result[0];
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            throw std::runtime_error("the fake daemon did not start at " + path);
        }
        close(ready[0]);
    }
    ~FakeDaemon()
    {
        if (pid_ > 0) {
            Stop();
        }
    }
    // Stops it: what it received.
    Received Stop()
    {
        Received received;
        close(stop_);
        if (read(result_, &received, sizeof(received)) != static_cast<ssize_t>(sizeof(received))) {
            received.connections = ~0u;  // it died: count that as a failure
        }
        close(result_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        unlink(path_.c_str());
        return received;
    }

private:
    [[noreturn]] void Serve(int ready, int stop, int result)
    {
        if (asAttacker_ && (setgroups(0, nullptr) != 0 || setresgid(kAttacker.gid, kAttacker.gid, kAttacker.gid) != 0 ||
                            setresuid(kAttacker.uid, kAttacker.uid, kAttacker.uid) != 0)) {
            _exit(2);
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(path_.c_str());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0 ||
            chmod(path_.c_str(), 0777) != 0) {
            _exit(3);
        }
        char byte = 1;
        if (write(ready, &byte, 1) != 1) {
            _exit(4);
        }
        Received received;
        for (;;) {
            pollfd watched[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(watched, 2, -1) < 0) {
                continue;
            }
            if (watched[1].revents != 0) {
                break;
            }
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            ++received.connections;
            // A client that sends a Hello waits for the answer: a second of
            // silence ends the recording.
            timeval timeout{1, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            char buffer[4096];
            ssize_t got;
            while ((got = read(client, buffer, sizeof(buffer))) > 0) {
                received.bytes += static_cast<uint32_t>(got);
            }
            close(client);
        }
        ssize_t written = write(result, &received, sizeof(received));
        _exit(written == static_cast<ssize_t>(sizeof(received)) ? 0 : 5);
    }

    std::string path_;
    bool asAttacker_;
    pid_t pid_ = -1;
    int stop_ = -1;
    int result_ = -1;
};

// Held by every test whose client may fall back to root's socket or whose
// daemon listens there: the suites of several trees may run on one machine
// at once, and /run/marovel/marovel.sock is one name for all of them.
class SystemSocketLock {
public:
    SystemSocketLock() : fd_(open("/run/lock/marovel-system-socket-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (fd_ >= 0) {
            fchmod(fd_, 0666);
            flock(fd_, LOCK_EX);
        }
    }
    ~SystemSocketLock()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

private:
    int fd_;
};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The lookup rules that hold whoever runs the client, checked as this
// process's own user (root or not): the client never tries the old fixed
// name in /tmp, and a runtime folder that is not private (mode 0755 here,
// though the user's own) is refused, not used, even with the user's own
// daemon in it.
TEST(DaemonLookup, NoFixedNameInTmpAndNoRuntimeFolderThatIsNotPrivate)
{
    SystemSocketLock exclusive;
    unsetenv("MAROVEL_SOCKET");
    char pattern[] = "/tmp/marovel-lookup-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string folder = pattern;
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    struct Case {
        const char* what;
        std::string fakeAt;
        std::vector<std::pair<std::string, std::string>> environment;
        const char* why;  // "" when the client does not even look there
    };
    const Case cases[] = {{"the old fixed name in /tmp",
                           "/tmp/marovel-" + std::to_string(geteuid()) + ".sock",
                           {{"XDG_RUNTIME_DIR", folder + "/none"}},
                           ""},
                          // Root has no runtime folder: it never looks there.
                          {"a runtime folder of mode 0755",
                           folder + "/marovel.sock",
                           {{"XDG_RUNTIME_DIR", folder}},
                           geteuid() == 0 ? "" : "has mode 0755, not 0700"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat existing {};
        if (lstat(c.fakeAt.c_str(), &existing) == 0) {
            GTEST_SKIP() << c.fakeAt << " exists; not touching it";
        }
        FakeDaemon fake(c.fakeAt, false);
        CommandResult result = RunMarovel(Invocation{{"list"}, "", std::nullopt, c.environment}, folder);
        Received received = fake.Stop();
        EXPECT_EQ(0u, received.connections) << "the client connected";
        EXPECT_EQ(4, result.exitCode) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.why)) << result.err;
    }
    std::filesystem::remove_all(folder);
}

// The positive path: an ordinary user's own daemon, started with no
// --socket, listens in the user's private runtime folder, and that user's
// commands find it there with no --socket; it removes its socket when it
// stops. As root the test runs both as the developer account dev.
TEST(DaemonLookup, AUsersOwnDaemonListensAndIsFoundInTheirRuntimeFolder)
{
    SystemSocketLock exclusive;
    std::optional<RunAs> as;
    if (geteuid() == 0) {
        as = kVictim;
    }
    const uid_t uid = as ? as->uid : geteuid();
    char pattern[] = "/tmp/marovel-runtime-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string runtime = pattern;
    ASSERT_EQ(0, chown(runtime.c_str(), uid, as ? as->gid : getegid()));
    const std::vector<std::pair<std::string, std::string>> environment = {{"XDG_RUNTIME_DIR", runtime}};
    unsetenv("MAROVEL_SOCKET");
    char logPattern[] = "/tmp/marovel-runtime-logs-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(logPattern));
    const std::string logs = logPattern;
    Background daemon(Invocation{{"daemon"}, "", as, environment}, logs);
    const std::string socket = runtime + "/marovel.sock";
    struct stat status {};
    WaitUntil([&] { return lstat(socket.c_str(), &status) == 0; });
    ASSERT_EQ(0, lstat(socket.c_str(), &status)) << "the daemon did not listen in the runtime folder";
    EXPECT_EQ(uid, status.st_uid);
    EXPECT_EQ(0600u, status.st_mode & 07777) << "the user's daemon is the user's alone";
    CommandResult listed = RunMarovel(Invocation{{"list", "--json"}, "", as, environment}, logs);
    EXPECT_EQ(0, listed.exitCode) << listed.Describe();
    daemon.Kill(SIGTERM);
    EXPECT_EQ(0, daemon.Wait());
    EXPECT_NE(0, lstat(socket.c_str(), &status)) << "the daemon left its socket behind";
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(logs);
}

class DaemonTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a fake daemon of another user needs root to run the two users";
        }
        exclusive_ = std::make_unique<SystemSocketLock>();
        // The lookup must not pick up this shell's own settings.
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("MAROVEL_SOCKET");
        char pattern[] = "/tmp/marovel-trust-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder_ = pattern;
        ASSERT_EQ(0, chmod(folder_.c_str(), 0755));
        // The victim's own files, and a folder of the attacker's that the
        // victim can look into.
        MakeFolder("victim", kVictim, 0700);
        MakeFolder("evil", kAttacker, 0755);
        MakeFolder("shared", RunAs{0, 0, {}}, 01777);  // as /tmp is
        Invocation create{{"image", "create", Path("victim/enc.img"), "--size", "64K", "--encrypt", "--kdf-log2n", "12",
                           "--passphrase-fd", "0"},
                          "secret words\n",
                          kVictim,
                          {}};
        CommandResult created = RunMarovel(create, Path("victim"));
        ASSERT_EQ(0, created.exitCode) << created.Describe();
        int passphrase = open(Path("victim/pass").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(12, write(passphrase, "secret words", 12));
        close(passphrase);
        ASSERT_EQ(0, chown(Path("victim/pass").c_str(), kVictim.uid, kVictim.gid));
    }
    void TearDown() override
    {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }
    void MakeFolder(const std::string& name, const RunAs& owner, mode_t mode)
    {
        ASSERT_EQ(0, mkdir(Path(name).c_str(), mode));
        ASSERT_EQ(0, chmod(Path(name).c_str(), mode));
        ASSERT_EQ(0, chown(Path(name).c_str(), owner.uid, owner.gid));
    }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    std::unique_ptr<SystemSocketLock> exclusive_;
    std::string folder_;
};

// The victim mounts an encrypted image with its passphrase, the command
// whose key a fake daemon once received. Each row plants the fake where the
// client could look.
TEST_F(DaemonTrust, TheCommandLineSendsNothingToAnotherUsersDaemonWhereverItIsFound)
{
    struct Case {
        const char* what;
        std::string fakeAt;
        std::vector<std::string> socketOption;
        std::vector<std::pair<std::string, std::string>> environment;
        bool chownToVictim;  // the socket file looks like the victim's: only the peer check is left
        const char* why;     // part of the refusal, "" when the client does not even look there
    };
    const std::string legacy = "/tmp/marovel-" + std::to_string(kVictim.uid) + ".sock";
    const Case cases[] = {
        {"XDG_RUNTIME_DIR is the attacker's folder",
         Path("evil/marovel.sock"),
         {},
         {{"XDG_RUNTIME_DIR", Path("evil")}},
         false,
         "belongs to uid 1002, not to you"},
        {"no XDG_RUNTIME_DIR: the old fixed name in /tmp", legacy, {}, {}, false, ""},
        {"--socket names the attacker's socket",
         Path("evil/d.sock"),
         {"--socket", Path("evil/d.sock")},
         {},
         false,
         "the socket belongs to uid 1002"},
        {"$MAROVEL_SOCKET names the attacker's socket",
         Path("evil/d.sock"),
         {},
         {{"MAROVEL_SOCKET", Path("evil/d.sock")}},
         false,
         "the socket belongs to uid 1002"},
        {"the socket file is the victim's, the listener the attacker's",
         Path("evil/d.sock"),
         {"--socket", Path("evil/d.sock")},
         {},
         true,
         "it runs as uid 1002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon fake(c.fakeAt);
        if (c.chownToVictim) {
            ASSERT_EQ(0, lchown(c.fakeAt.c_str(), kVictim.uid, kVictim.gid));
        }
        std::vector<std::string> arguments = c.socketOption;
        for (const char* part : {"mount", "", "--drive", "E", "--passphrase-file", ""}) {
            arguments.emplace_back(part);
        }
        arguments[c.socketOption.size() + 1] = Path("victim/enc.img");
        arguments.back() = Path("victim/pass");
        CommandResult result = RunMarovel(Invocation{arguments, "", kVictim, c.environment}, Path("victim"));
        Received received = fake.Stop();
        EXPECT_EQ(0u, received.bytes) << "the fake daemon received bytes";
        EXPECT_EQ(4, result.exitCode) << result.Describe();
        if (c.why[0] != '\0') {
            EXPECT_TRUE(Contains(result.err, c.why)) << result.err;
            EXPECT_TRUE(Contains(result.err, "nothing was sent to it")) << result.err;
        } else {
            EXPECT_EQ(0u, received.connections) << "the client tried the fixed name in /tmp";
        }
    }
}

// nbdkit with the plugin, run by the victim: the plugin's default socket and
// an explicit socket= are checked the same way, before it sends anything.
TEST_F(DaemonTrust, ThePluginSendsNothingToAnotherUsersDaemon)
{
    const std::string plugin = std::filesystem::path(MAROVEL_BINARY).parent_path() / "nbdkit-marovel-plugin.so";
    if (access("/usr/bin/nbdkit", X_OK) != 0 || access(plugin.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "needs nbdkit and the built plugin";
    }
    struct Case {
        const char* what;
        std::string fakeAt;
        std::vector<std::string> pluginArguments;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    const Case cases[] = {
        {"socket= names the attacker's socket", Path("evil/d.sock"), {"socket=" + Path("evil/d.sock")}, {}},
        {"the default socket, XDG_RUNTIME_DIR the attacker's folder",
         Path("evil/marovel.sock"),
         {},
         {{"XDG_RUNTIME_DIR", Path("evil")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon fake(c.fakeAt);
        std::vector<std::string> arguments = {"-f", "-U", Path("victim/export.sock"), plugin, "target=E:"};
        arguments.insert(arguments.end(), c.pluginArguments.begin(), c.pluginArguments.end());
        CommandResult result = RunProgram("/usr/bin/nbdkit", Invocation{arguments, "", kVictim, c.environment},
                                          Path("victim"));
        Received received = fake.Stop();
        EXPECT_EQ(0u, received.bytes) << "the fake daemon received bytes";
        EXPECT_NE(0, result.exitCode) << result.Describe();
        EXPECT_TRUE(Contains(result.err, "nothing was sent to it")) << result.err;
    }
}

// Another user's socket at the daemon's name, or in a folder of theirs, is
// neither removed nor replaced nor probed: the daemon refuses to start
// (exit code 3) and says whose it is.
TEST_F(DaemonTrust, TheDaemonNeverTakesOverAnotherUsersSocket)
{
    struct Case {
        const char* what;
        std::optional<RunAs> daemonUser;  // nothing: root
        std::string at;
        const char* why;
    };
    const Case cases[] = {
        {"the victim's own daemon, a stale-looking socket in a sticky folder", kVictim, Path("shared/daemon.sock"),
         "is a socket of uid 1002, not this daemon's"},
        {"root's daemon, the same", std::nullopt, Path("shared/daemon.sock"),
         "is a socket of uid 1002, not this daemon's"},
        {"the victim's own daemon, a folder of the attacker's", kVictim, Path("evil/daemon.sock"),
         "belongs to uid 1002; the daemon listens only in a folder of root's or its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDaemon fake(c.at);
        CommandResult result = RunMarovel(Invocation{{"daemon", "--socket", c.at}, "", c.daemonUser, {}},
                                          Path("victim"));
        struct stat status {};
        EXPECT_EQ(0, lstat(c.at.c_str(), &status)) << "the attacker's socket is still there";
        EXPECT_EQ(kAttacker.uid, status.st_uid);
        Received received = fake.Stop();
        EXPECT_EQ(0u, received.connections) << "the daemon probed another user's socket";
        EXPECT_EQ(3, result.exitCode) << result.Describe();
        EXPECT_TRUE(Contains(result.err, c.why)) << result.err;
    }
}

// A daemon run by hand (no systemd) at the system path makes /run/marovel
// and removes it, with its socket, when it stops.
TEST_F(DaemonTrust, ADaemonRunByHandRemovesTheSystemFolderItMade)
{
    struct stat status {};
    if (lstat("/run/marovel", &status) == 0) {
        GTEST_SKIP() << "/run/marovel exists (a daemon of this machine's?); not touching it";
    }
    // No --socket: root's daemon picks the system path itself.
    pid_t daemon = daemon_start::StartDaemon({MAROVEL_BINARY, "daemon", "--clock-speedup", "1000"}, Path("log"));
    ASSERT_EQ(0, lstat("/run/marovel/marovel.sock", &status));
    CommandResult listed = RunMarovel(Invocation{{"list"}, "", kVictim, {}}, Path("victim"));
    EXPECT_EQ(0, listed.exitCode) << "root's daemon is found without --socket\n" << listed.Describe();
    int stopped = daemon_start::StopDaemon(daemon, SIGTERM);
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;
    EXPECT_NE(0, lstat("/run/marovel", &status)) << "the daemon left /run/marovel behind";
}

}  // namespace
}  // namespace marovel::test
