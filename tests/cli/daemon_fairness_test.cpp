// One user cannot deny the others service: the daemon's bounds on what one
// ordinary user may hold (mounts, drive letters, handles, connections), the
// deadlines of a frame and of the handshake, an unmount of a held disk
// answered without the driver, and a daemon out of descriptors that sheds
// connections instead of spinning. Another user is served throughout.
//
// Connections of several users come from this one process: the kernel
// records a socket's peer credentials at connect(), from the connecting
// thread's credentials, which a raw system call changes for that thread
// alone. So these tests need root; they skip without it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli/backend/daemon_backend.h"
#include "cli/commands/control_channel.h"
#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"
#include "control/marovel_public.h"
#include "io.h"
#include "tests/cli/end_to_end_support.h"
#include "tests/support/daemon_start.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

const RunAs kDev{1001, 1001, {}};
const RunAs kDev2{1002, 1002, {}};

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Runs `make` on a thread of its own with `uid`'s credentials (gid and only
// group the same number) and returns what it made: a connection made there
// is that user's for the daemon, whichever thread uses it afterwards.
template <typename Make>
auto AsUser(uid_t uid, Make make) -> decltype(make())
{
    if (uid == geteuid()) {
        return make();
    }
    decltype(make()) made{};
    std::exception_ptr failure;
    std::thread([&] {
        // The raw calls change this thread only (glibc's wrappers would
        // change every thread's).
        gid_t groups[1] = {static_cast<gid_t>(uid)};
        if (syscall(SYS_setgroups, 1, groups) != 0 || syscall(SYS_setresgid, -1, uid, -1) != 0 ||
            syscall(SYS_setresuid, -1, uid, -1) != 0) {
            failure = std::make_exception_ptr(std::runtime_error("cannot take uid " + std::to_string(uid)));
            return;
        }
        try {
            made = make();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return made;
}

std::unique_ptr<backend::DaemonBackend> ConnectAs(uid_t uid, const std::string& socket)
{
    return AsUser(uid, [&] { return std::make_unique<backend::DaemonBackend>(socket); });
}

// A socket connected to the daemon and nothing more, as `uid`.
int RawSocketAs(uid_t uid, const std::string& path)
{
    return AsUser(uid, [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        // A guard against a daemon that never answers, so that the test
        // fails instead of hanging; not a measurement.
        timeval guard{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        return fd;
    });
}

bool Root()
{
    return geteuid() == 0;
}

using DaemonFairnessConcurrency = EndToEnd;

#define REQUIRE_ROOT()                                                                    \
    if (!Root()) {                                                                        \
        GTEST_SKIP() << "connections of other users need root to take their credentials"; \
    }

// Small bounds, so that a test reaches each.
class DaemonQuotaConcurrency : public EndToEnd {
protected:
    std::vector<std::string> DaemonArguments() const override
    {
        return {"--max-mounts-per-user",        "3", "--max-letters-per-user", "2",
                "--max-handles-per-connection", "4", "--max-handles-per-user", "6"};
    }
};

TEST_F(DaemonQuotaConcurrency, OneUsersMountsAndDriveLettersAreBoundedOthersAndAdministratorsAreNotHeldBack)
{
    REQUIRE_ROOT();
    for (auto [name, owner] : {std::pair{"dev.img", kDev}, std::pair{"dev2.img", kDev2}}) {
        ASSERT_EQ(0, Marovel({"image", "create", Path(name), "--size", "64K"}).exitCode);
        GiveTo(name, owner);
    }
    ASSERT_EQ(0, Marovel({"image", "create", Path("root.img"), "--size", "64K"}).exitCode);
    const std::string full = "you hold as much as the daemon allows one user";
    struct Step {
        const char* what;
        std::optional<RunAs> as;
        std::string image;
        std::vector<std::string> how;
        int exitCode;
    } steps[] = {
        {"dev's first letter", kDev, "dev.img", {"--drive", "F"}, 0},
        {"dev's second letter", kDev, "dev.img", {"--drive", "G"}, 0},
        {"dev's third letter, over the letter bound", kDev, "dev.img", {"--drive", "H"}, 3},
        {"dev's volume: letters are full, mounts are not", kDev, "dev.img", {"--volume"}, 0},
        {"dev's fourth mount, over the mount bound", kDev, "dev.img", {"--volume"}, 3},
        {"dev2's letter, dev's share being full", kDev2, "dev2.img", {"--drive", "H"}, 0},
        {"an administrator's first letter", std::nullopt, "root.img", {"--drive", "I"}, 0},
        {"an administrator's second letter", std::nullopt, "root.img", {"--drive", "J"}, 0},
        {"an administrator's third letter: no bound", std::nullopt, "root.img", {"--drive", "K"}, 0},
        {"an administrator's fourth mount: no bound", std::nullopt, "root.img", {"--volume"}, 0},
    };
    for (const Step& step : steps) {
        std::vector<std::string> command = {"mount", Path(step.image), "--read-only"};
        if (step.how[0] == "--volume") {
            command.resize(2);
        }
        command.insert(command.end(), step.how.begin(), step.how.end());
        CommandResult result = Marovel(command, "", step.as);
        EXPECT_EQ(step.exitCode, result.exitCode) << step.what << "\n" << result.Describe();
        EXPECT_EQ(step.exitCode != 0, Contains(result.err, full)) << step.what << "\n" << result.Describe();
    }
    EXPECT_TRUE(Contains(daemon_->Log(), "STATUS_QUOTA_EXCEEDED")) << daemon_->Log();

    // An unmount gives the room back.
    CommandResult unmounted = Marovel({"unmount", "F:"}, "", kDev);
    ASSERT_EQ(0, unmounted.exitCode) << unmounted.Describe();
    CommandResult again = Marovel({"mount", Path("dev.img"), "--read-only", "--drive", "L"}, "", kDev);
    EXPECT_EQ(0, again.exitCode) << again.Describe();
    EXPECT_EQ(0, Marovel({"unmount", "--all"}).exitCode);
}

TEST_F(DaemonQuotaConcurrency, HandlesAreBoundedPerConnectionAndPerUserAndComeBackWhenClosed)
{
    REQUIRE_ROOT();
    auto openControl = [](backend::DaemonBackend& client, backend::Handle* handle) {
        return client.Open(u"\\\\.\\Marovel", GENERIC_READ, handle);
    };
    auto first = ConnectAs(kDev.uid, daemon_->socket());
    auto second = ConnectAs(kDev.uid, daemon_->socket());
    auto other = ConnectAs(kDev2.uid, daemon_->socket());
    std::vector<backend::Handle> firsts(4);
    for (backend::Handle& handle : firsts) {
        ASSERT_NT_SUCCESS(openControl(*first, &handle));
    }
    backend::Handle extra = 0;
    EXPECT_NT_STATUS(STATUS_QUOTA_EXCEEDED, openControl(*first, &extra)) << "a fifth handle on one connection";
    EXPECT_EQ(0u, extra);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NT_SUCCESS(openControl(*second, &extra));
    }
    EXPECT_NT_STATUS(STATUS_QUOTA_EXCEEDED, openControl(*second, &extra)) << "a seventh handle of one user";
    for (int i = 0; i < 4; ++i) {
        EXPECT_NT_SUCCESS(openControl(*other, &extra)) << "another user's handles are their own";
    }

    // A handle closed, or a connection gone with its handles, makes room.
    ASSERT_NT_SUCCESS(first->Close(firsts[0]));
    EXPECT_NT_SUCCESS(openControl(*second, &extra));
    EXPECT_NT_STATUS(STATUS_QUOTA_EXCEEDED, openControl(*second, &extra));
    first.reset();
    ASSERT_TRUE(WaitUntil([&] { return NT_SUCCESS(openControl(*second, &extra)); }));

    // An administrator is bound per connection only.
    backend::DaemonBackend rootFirst(daemon_->socket());
    backend::DaemonBackend rootSecond(daemon_->socket());
    for (backend::DaemonBackend* client : {&rootFirst, &rootSecond}) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_NT_SUCCESS(openControl(*client, &extra));
        }
        EXPECT_NT_STATUS(STATUS_QUOTA_EXCEEDED, openControl(*client, &extra));
    }
}

// The attacker holds its disk open and asks, from several connections at
// full speed, for its unmount; each answer comes from the daemon at once,
// so the control device stays free and the other user's commands run to
// the end while the attack goes on (the attack stops only after them).
TEST_F(DaemonFairnessConcurrency, AnUnmountOfAHeldDiskIsAnsweredWithoutTheDriverAndOthersAreServedMeanwhile)
{
    REQUIRE_ROOT();
    ASSERT_EQ(0, Marovel({"image", "create", Path("dev.img"), "--size", "64K"}).exitCode);
    GiveTo("dev.img", kDev);
    ASSERT_EQ(0, Marovel({"image", "create", Path("dev2.img"), "--size", "64K"}).exitCode);
    GiveTo("dev2.img", kDev2);
    ASSERT_EQ(0, Marovel({"mount", Path("dev.img"), "--drive", "E"}, "", kDev).exitCode);
    auto holder = ConnectAs(kDev.uid, daemon_->socket());
    backend::Handle held = 0;
    ASSERT_NT_SUCCESS(holder->Open(u"\\\\.\\E:", GENERIC_READ, &held));

    std::atomic<bool> stop{false};
    std::atomic<size_t> denied{0};
    std::atomic<size_t> otherwise{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 4; ++i) {
        std::shared_ptr<backend::DaemonBackend> attacker = ConnectAs(kDev.uid, daemon_->socket());
        attackers.emplace_back([&, attacker] {
            backend::Handle control = 0;
            if (!NT_SUCCESS(attacker->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control))) {
                ++otherwise;
                return;
            }
            while (!stop) {
                (commands::SendUnmountDrive(*attacker, control, u'E') == STATUS_ACCESS_DENIED ? denied : otherwise)++;
            }
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return denied >= 8; })) << "the attackers' unmounts were not answered";
    // Meanwhile: the other user's whole round of commands.
    std::vector<std::vector<std::string>> round = {{"version"},
                                                   {"mount", Path("dev2.img"), "--drive", "F"},
                                                   {"list"},
                                                   {"unmount", "F:"}};
    for (const std::vector<std::string>& command : round) {
        CommandResult result = Marovel(command, "", kDev2);
        EXPECT_EQ(0, result.exitCode) << command[0] << " during the attack\n" << result.Describe();
    }
    const size_t answeredDuring = denied;
    stop = true;
    for (std::thread& attacker : attackers) {
        attacker.join();
    }
    EXPECT_EQ(0u, otherwise.load()) << "an unmount of the held disk got another answer";
    EXPECT_GE(answeredDuring, 8u);

    // Who may not see the disk learns nothing from its being held: the
    // driver's own answer for a letter nobody holds; an administrator,
    // whose unmount the driver would try, gets the held answer at once.
    auto bystander = ConnectAs(kDev2.uid, daemon_->socket());
    backend::Handle control = 0;
    ASSERT_NT_SUCCESS(bystander->Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    EXPECT_NT_STATUS(STATUS_INVALID_PARAMETER, commands::SendUnmountDrive(*bystander, control, u'E'));
    backend::DaemonBackend root(daemon_->socket());
    ASSERT_NT_SUCCESS(root.Open(u"\\\\.\\Marovel", GENERIC_READ | GENERIC_WRITE, &control));
    EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, commands::SendUnmountDrive(root, control, u'E'));
    const std::string log = daemon_->Log();
    EXPECT_GE(Occurrences(log, "(the disk is held open; not sent to the driver)"), answeredDuring + 1) << log;

    // The disk is as it was; released, it unmounts.
    uint8_t block[4096];
    ULONG_PTR information = 0;
    EXPECT_NT_SUCCESS(holder->Read(held, 0, block, sizeof(block), &information));
    ASSERT_NT_SUCCESS(holder->Close(held));
    CommandResult unmounted = Marovel({"unmount", "E:"}, "", kDev);
    EXPECT_EQ(0, unmounted.exitCode) << unmounted.Describe();
}

// One deadline for a whole frame from its first byte, and one for the
// Hello from the connection: a client that trickles a byte now and then,
// or stops in the middle, is told and closed, holding handles or not.
class DaemonDeadlineConcurrency : public EndToEnd {
protected:
    std::vector<std::string> DaemonArguments() const override { return {"--idle-timeout", "0.5"}; }
};

TEST_F(DaemonDeadlineConcurrency, AFrameTrickledOrStalledIsClosedWithAnErrorAtItsDeadline)
{
    struct Case {
        const char* what;
        bool hello;         // says Hello (and opens a handle) first
        int bytesPerPause;  // bytes sent before each pause; 0: a first part, then nothing
        const char* says;
    } cases[] = {
        {"a Hello trickled", false, 1, "no Hello within 0.5 s of connecting"},
        {"a request trickled while holding a handle", true, 1, "a message was not whole within 0.5 s"},
        {"a request stalled midway while holding a handle", true, 0, "a message was not whole within 0.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = RawSocketAs(getuid(), daemon_->socket());
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> reply;
        if (c.hello) {
            ASSERT_TRUE(protocol::WriteFrame(fd, protocol::Encode(protocol::HelloRequest{})));
            ASSERT_EQ(protocol::FrameResult::Frame, protocol::ReadFrame(fd, protocol::kMaxBody, &reply));
            ASSERT_TRUE(
                protocol::WriteFrame(fd, protocol::Encode(protocol::OpenRequest{GENERIC_READ, 3, "\\\\.\\Marovel"})));
            ASSERT_EQ(protocol::FrameResult::Frame, protocol::ReadFrame(fd, protocol::kMaxBody, &reply));
        }
        // A frame of 1000 bytes announced, of which at most 60 come, one
        // byte every tenth of the deadline.
        std::vector<uint8_t> frame = {0xE8, 0x03, 0, 0, 7, 0, 0, 0};
        frame.resize(64, 0);
        size_t sent = 0;
        bool answered = false;
        if (c.bytesPerPause == 0) {
            ASSERT_EQ(8, send(fd, frame.data(), 8, MSG_NOSIGNAL));
            sent = 8;
            pollfd watched{fd, POLLIN, 0};
            answered = poll(&watched, 1, -1) == 1;
        }
        while (!answered && sent < 60) {
            if (send(fd, frame.data() + sent, 1, MSG_NOSIGNAL) != 1) {
                break;
            }
            ++sent;
            pollfd watched{fd, POLLIN, 0};
            answered = poll(&watched, 1, 50) == 1;
        }
        EXPECT_TRUE(answered) << "the daemon kept a trickling frame past ten of its deadlines";
        ASSERT_EQ(protocol::FrameResult::Frame, protocol::ReadFrame(fd, protocol::kMaxBody, &reply));
        protocol::ErrorMessage error;
        ASSERT_TRUE(protocol::Decode(reply, &error)) << "the daemon's word is not an Error message";
        EXPECT_EQ(static_cast<uint32_t>(STATUS_CANCELLED), error.status);
        EXPECT_TRUE(Contains(error.message, c.says)) << error.message;
        EXPECT_EQ(protocol::FrameResult::Closed, protocol::ReadFrame(fd, protocol::kMaxBody, &reply));
        close(fd);
    }
    CommandResult version = Marovel({"version"});
    EXPECT_EQ(0, version.exitCode) << version.Describe();
}

TEST_F(DaemonFairnessConcurrency, OrdinaryUsersFillingTheConnectionsLeaveRoomForAnAdministrator)
{
    REQUIRE_ROOT();
    // Eight users of 15 connections each take the 120 that ordinary users
    // may; the other 8 of the 128 are kept for administrators.
    std::vector<std::unique_ptr<backend::DaemonBackend>> crowd;
    for (uid_t uid = 3000; uid < 3008; ++uid) {
        for (int i = 0; i < 15; ++i) {
            crowd.push_back(ConnectAs(uid, daemon_->socket()));
        }
    }
    try {
        ConnectAs(3008, daemon_->socket());
        ADD_FAILURE() << "a ninth ordinary user got one of the administrators' connections";
    } catch (const backend::TransportError& error) {
        EXPECT_TRUE(Contains(error.what(), "are kept for administrators")) << error.what();
    }
    CommandResult version = Marovel({"version"});
    EXPECT_EQ(0, version.exitCode) << "an administrator is still served\n" << version.Describe();

    crowd.pop_back();
    EXPECT_TRUE(WaitUntil([&] {
        try {
            ConnectAs(3008, daemon_->socket());
            return true;
        } catch (const backend::TransportError&) {
            return false;
        }
    })) << "a connection closed made no room";
}

// A daemon allowed few descriptors, given more connections than it can
// hold: each one it cannot take is closed at once (the client sees the end
// of the stream, not a wait), the log says so a few times rather than for
// every failed accept, and once the crowd has gone everyone is served.
TEST(DaemonDescriptorsConcurrency, ADaemonOutOfDescriptorsShedsConnectionsWithoutSpinning)
{
    REQUIRE_ROOT();
    char folderTemplate[] = "/tmp/marovel-fds-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(folderTemplate));
    const std::string folder = folderTemplate;
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));  // the other users' way to the socket
    const std::string socket = folder + "/daemon.sock";
    const std::string logPath = folder + "/daemon.log";
    pid_t daemon = daemon_start::StartDaemon({"/usr/bin/prlimit", "--nofile=40:40", MAROVEL_BINARY, "daemon",
                                              "--socket", socket, "--clock-speedup", "1000"},
                                             logPath);
    std::vector<int> fds;
    size_t served = 0;
    size_t shed = 0;
    for (uid_t uid = 3100; uid < 3104; ++uid) {
        for (int i = 0; i < 16; ++i) {
            int fd = RawSocketAs(uid, socket);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            // A connection being shed may be gone before its Hello is sent.
            (void)protocol::WriteFrame(fd, protocol::Encode(protocol::HelloRequest{}));
            std::vector<uint8_t> reply;
            protocol::FrameResult result = protocol::ReadFrame(fd, protocol::kMaxBody, &reply);
            protocol::HelloReply hello;
            if (result == protocol::FrameResult::Frame && protocol::Decode(reply, &hello)) {
                ++served;
            } else {
                EXPECT_TRUE(result == protocol::FrameResult::Closed || result == protocol::FrameResult::Failed)
                    << "a connection the daemon could not take was neither served nor closed";
                ++shed;
            }
        }
    }
    EXPECT_GT(served, 0u);
    EXPECT_GT(shed, 0u) << "the daemon never ran out: the test's limit is too high";
    for (int fd : fds) {
        close(fd);
    }
    Invocation version{{"version", "--socket", socket}, "", std::nullopt, {}};
    EXPECT_TRUE(WaitUntil([&] { return RunMarovel(version, folder).exitCode == 0; }));
    EXPECT_EQ(0, daemon_start::StopDaemon(daemon, SIGTERM));
    std::vector<uint8_t> bytes = ReadWholeFile(logPath);
    const std::string log(bytes.begin(), bytes.end());
    EXPECT_EQ(0u, Occurrences(log, "accept failed")) << log;
    EXPECT_GE(Occurrences(log, "out of file descriptors"), 1u) << log;
    EXPECT_LE(Occurrences(log, "out of file descriptors"), 2u) << "the log line is not rate-limited\n" << log;
    std::system(("rm -rf " + folder).c_str());
}

}  // namespace
}  // namespace marovel::test
