// The daemon under clients that misbehave or die: garbage, oversized and
// cut-off messages end only their own connection; a killed client's handles
// close; SIGTERM unmounts everything and loses nothing acknowledged.
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/backend/daemon_backend.h"
#include "cli/image/block_cipher.h"
#include "cli/image/image_file.h"
#include "cli/image/image_unlock.h"
#include "cli/image/key_wrap.h"
#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"
#include "disk_ioctl.h"
#include "io.h"
#include "tests/cli/end_to_end_support.h"
#include "tests/support/status_assertions.h"

namespace marovel::test {
namespace {

using DaemonRobustnessConcurrency = EndToEnd;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A raw connection to the daemon, for sending what no client would.
class RawConnection {
public:
    explicit RawConnection(const std::string& path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // The watchdog of every read: a daemon that never answers fails the
        // read that waits for it, by name, instead of running into the
        // test's timeout.
        timeval timeout{kAnswerSeconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~RawConnection() { close(fd_); }
    bool connected() const { return connected_; }
    void Send(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(ssize_t(bytes.size()), send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }
    void SendFrame(const std::vector<uint8_t>& body) { ASSERT_TRUE(protocol::WriteFrame(fd_, body)); }
    void Hangup() { shutdown(fd_, SHUT_WR); }
    // The next frame, and whether the daemon then closed the connection.
    protocol::FrameResult Next(std::vector<uint8_t>* body)
    {
        protocol::FrameResult result = protocol::ReadFrame(fd_, protocol::kMaxBody, body);
        if (result == protocol::FrameResult::Failed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ADD_FAILURE() << "the daemon sent nothing for " << kAnswerSeconds << " s";
        }
        return result;
    }

    // Expects an Error message with `status` followed by the end of the
    // connection.
    void ExpectRefusedAndClosed(const char* what, NTSTATUS status)
    {
        std::vector<uint8_t> body;
        ASSERT_EQ(protocol::FrameResult::Frame, Next(&body)) << what;
        protocol::ErrorMessage error;
        ASSERT_TRUE(protocol::Decode(body, &error)) << what << ": the reply is not an Error message";
        EXPECT_FALSE(error.message.empty()) << what;
        EXPECT_NT_STATUS(status, static_cast<NTSTATUS>(error.status)) << what;
        EXPECT_EQ(protocol::FrameResult::Closed, Next(&body)) << what << ": the connection stayed open";
    }

private:
    static constexpr int kAnswerSeconds = 20;
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST_F(DaemonRobustnessConcurrency, BadMessagesEndOnlyTheirOwnConnection)
{
    backend::DaemonBackend bystander(daemon_->socket());
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);

    {
        RawConnection http(daemon_->socket());
        ASSERT_TRUE(http.connected());
        http.Send(Bytes("GET / HTTP/1.1\r\nHost: marovel\r\n\r\n"));  // "GET " is a length far over the limit
        http.ExpectRefusedAndClosed("garbage", STATUS_INVALID_BUFFER_SIZE);
    }
    {
        RawConnection oversized(daemon_->socket());
        oversized.SendFrame(protocol::Encode(protocol::HelloRequest{}));
        std::vector<uint8_t> reply;
        ASSERT_EQ(protocol::FrameResult::Frame, oversized.Next(&reply));
        uint32_t length = protocol::kMaxBody + 1;
        oversized.Send({static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)});
        oversized.ExpectRefusedAndClosed("oversized", STATUS_INVALID_BUFFER_SIZE);
    }
    struct Case {
        const char* name;
        bool hello;
        std::vector<uint8_t> body;
        NTSTATUS status;  // the Error message's, as docs/daemon-protocol.md lists them
    } cases[] = {
        {"a request before Hello", false, protocol::Encode(protocol::ListMountsRequest{}), STATUS_INVALID_PARAMETER},
        {"a Hello with the wrong magic", false, {1, 0, 0, 0, 'H', 'T', 'T', 'P', 1, 0, 1, 0}, STATUS_INVALID_PARAMETER},
        {"a Hello for another protocol version",
         false,
         {1, 0, 0, 0, 'M', 'R', 'V', 'L', 7, 0, 9, 0},
         STATUS_NOT_SUPPORTED},
        {"an unknown message type", true, {0x42, 0x42, 0, 0}, STATUS_NOT_SUPPORTED},
        {"a second Hello", true, protocol::Encode(protocol::HelloRequest{}), STATUS_INVALID_PARAMETER},
        {"a read over the transfer limit", true,
         protocol::Encode(protocol::ReadRequest{1, 0, protocol::kMaxTransfer + 1}), STATUS_INVALID_PARAMETER},
        {"a device-control output over the transfer limit", true,
         protocol::Encode(protocol::DeviceControlRequest{1, IOCTL_DISK_GET_LENGTH_INFO, protocol::kMaxTransfer + 1, {}}),
         STATUS_INVALID_PARAMETER},
        {"a version-2 listing without the record it starts from", true, {7, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {"an Open cut inside its path",
         true,
         {2, 0, 0, 0, 0, 0, 0, 0x80, 3, 0, 0, 0, 9, 0, 0, 0, '\\'},
         STATUS_INVALID_PARAMETER},
        {"an empty body", true, {}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        RawConnection raw(daemon_->socket());
        if (c.hello) {
            raw.SendFrame(protocol::Encode(protocol::HelloRequest{}));
            std::vector<uint8_t> reply;
            ASSERT_EQ(protocol::FrameResult::Frame, raw.Next(&reply)) << c.name;
        }
        raw.SendFrame(c.body);
        raw.ExpectRefusedAndClosed(c.name, c.status);
    }
    {
        RawConnection cut(daemon_->socket());
        cut.SendFrame(protocol::Encode(protocol::HelloRequest{}));
        std::vector<uint8_t> reply;
        ASSERT_EQ(protocol::FrameResult::Frame, cut.Next(&reply));
        cut.Send({100, 0, 0, 0, 2, 0, 0, 0});  // 100 bytes announced, 4 sent
        cut.Hangup();
        EXPECT_EQ(protocol::FrameResult::Closed, cut.Next(&reply));
    }

    // The connection that behaved, and new ones, are served as before.
    std::vector<protocol::MountRecord> mounts = bystander.ListMounts();
    ASSERT_EQ(1u, mounts.size());
    EXPECT_EQ("\\??\\E:\\", mounts[0].mountPoint);
    CommandResult version = Marovel({"version"});
    EXPECT_EQ(0, version.exitCode) << version.Describe();
    EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
}

class DaemonClientKillConcurrency : public EndToEnd {
protected:
    // The open handles the daemon counts on the disk mounted on E:.
    std::string HandlesOnE()
    {
        CommandResult list = Marovel({"list", "--json"});
        size_t at = list.out.find("\"openHandles\":");
        return at == std::string::npos ? "?" : list.out.substr(at + 14, 1);
    }
};

TEST_F(DaemonClientKillConcurrency, AClientKilledWhileHoldingAVolumeLosesItsHandlesAndTheUnmountThenSucceeds)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "1M"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    // A writer that has opened the volume and sent a first block, and then
    // waits for more input that never comes.
    Background writer(Command({"write", "E:"}), folder_);
    ASSERT_TRUE(WaitUntil([&] { return HandlesOnE() == "1"; })) << "the writer never opened E:";

    // Busy (exit code 5, not a refusal) at once, or after a wait with
    // --wait; the holder is named either way.
    for (std::vector<std::string> command : {std::vector<std::string>{"unmount", "E:"},
                                             std::vector<std::string>{"unmount", "E:", "--wait", "--wait-checks=3"}}) {
        CommandResult busy = Marovel(command);
        EXPECT_EQ(5, busy.exitCode) << busy.Describe();
        EXPECT_TRUE(Contains(busy.err, "pid " + std::to_string(writer.pid()))) << "the holder is named\n" << busy.err;
        EXPECT_TRUE(Contains(busy.err, "marovel: cannot unmount E: while it is in use\n")) << busy.err;
        EXPECT_EQ(command.size() > 2, Contains(busy.err, "the unmount waits")) << busy.err;
    }

    writer.Kill(SIGKILL);
    EXPECT_EQ(-SIGKILL, writer.Wait());
    ASSERT_TRUE(WaitUntil([&] { return HandlesOnE() == "0"; })) << "the killed client's handle stayed open";
    CommandResult unmounted = Marovel({"unmount", "E:"});
    EXPECT_EQ(0, unmounted.exitCode) << unmounted.Describe();
}

// --wait waits in the command, not in the driver: it asks who holds the disk
// until nobody does, then unmounts.
TEST_F(DaemonClientKillConcurrency, AnUnmountWithWaitGoesThroughOnceTheHolderLetsGo)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "1M"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    Background writer(Command({"write", "E:"}), folder_);
    ASSERT_TRUE(WaitUntil([&] { return HandlesOnE() == "1"; })) << "the writer never opened E:";
    Background waiting(Command({"unmount", "E:", "--wait"}), folder_);
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<uint8_t> err = ReadWholeFile(waiting.errorPath());
        return Contains(std::string(err.begin(), err.end()), "the unmount waits");
    })) << "the unmount never began to wait";
    writer.Kill(SIGKILL);
    EXPECT_EQ(-SIGKILL, writer.Wait());
    EXPECT_EQ(0, waiting.Wait()) << "the waiting unmount did not go through once E: was released";
    EXPECT_EQ("?", HandlesOnE()) << "E: is still listed";
}

TEST_F(DaemonClientKillConcurrency, AClientKilledMidTransferLeavesTheDaemonServingOthers)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "8M"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    // Three of eight megabytes arrive, which the writer sends as three
    // transfers of the daemon's largest size; it dies waiting for the rest,
    // once the daemon has served all three.
    std::vector<uint8_t> first = Pattern(3 << 20, 5);
    Background writer(Command({"write", "E:", "--length", "8M"}, std::string(first.begin(), first.end())), folder_);
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<uint8_t> image = ReadFile("plain.img");
        return std::equal(first.begin(), first.end(), image.begin());
    })) << "the writer's first transfers never reached the image";
    EXPECT_EQ("1", HandlesOnE()) << "the writer finished or closed before it was killed";
    writer.Kill(SIGKILL);
    EXPECT_EQ(-SIGKILL, writer.Wait());

    // Every served write is there through the daemon, and nothing else.
    CommandResult read = Marovel({"read", "E:", "-o", Path("back.bin")});
    EXPECT_EQ(0, read.exitCode) << read.Describe();
    std::vector<uint8_t> expected = first;
    expected.resize(8 << 20, 0);
    EXPECT_TRUE(ReadFile("back.bin") == expected) << "the disk does not hold what was acknowledged";
    ASSERT_TRUE(WaitUntil([&] { return HandlesOnE() == "0"; }));
    EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
}

TEST_F(DaemonRobustnessConcurrency, SigtermUnmountsEveryDiskAndKeepsWhatWasAcknowledged)
{
    CreateEncryptedImage("secret.img", "256K", "pw");
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "64K"}).exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("secret.img"), "--drive", "E", "--passphrase-fd", "0"}, "pw\n").exitCode);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--volume"}).exitCode);
    std::vector<uint8_t> payload = Pattern(64 << 10, 11);
    WriteFile("payload.bin", payload);
    ASSERT_EQ(0, Marovel({"write", "E:", "--offset", "8192", "-i", Path("payload.bin")}).exitCode);
    // A client still connected when the signal comes.
    backend::DaemonBackend lingering(daemon_->socket());
    backend::Handle handle = 0;
    ASSERT_EQ(STATUS_SUCCESS, lingering.Open(u"\\\\.\\E:", GENERIC_READ, &handle));

    std::string log;
    EXPECT_EQ(0, daemon_->Terminate(&log)) << log;
    EXPECT_TRUE(Contains(log, "unmounted \\??\\E:\\")) << log;
    EXPECT_TRUE(Contains(log, "unmounted \\??\\MarovelDiskVolume1\\")) << log;
    EXPECT_FALSE(Contains(log, "could not unmount")) << log;

    image::ImageProbe probe = image::ProbeImage(Path("secret.img"));
    ASSERT_TRUE(probe.Valid()) << probe.problem;
    image::ImageKey key;
    ASSERT_EQ(image::UnlockStatus::Unlocked,
              image::UnlockImage(probe, {image::SlotKind::Passphrase, image::SecretBytes("pw", 2)}, {}, &key).status);
    std::vector<uint8_t> stored = image::ReadFileBytes(Path("secret.img"), 4096 + 8192, payload.size());
    image::BlockCipher(key.aesKey(), key.ivSeed()).Decrypt(8192, stored);
    EXPECT_EQ(payload, stored) << "an acknowledged write was lost";
    daemon_.reset();
}

// A daemon with small limits, so that one user's share and the idle
// time-out are reached in a test.
class DaemonLimitsConcurrency : public EndToEnd {
protected:
    std::vector<std::string> DaemonArguments() const override
    {
        return {"--max-connections-per-user", "3", "--idle-timeout", "0.3"};
    }
};

TEST_F(DaemonLimitsConcurrency, OneUserHoldsOnlyTheirShareOfTheConnectionsAndOthersStillGetIn)
{
    // The running user's share holds as any user's does; that another user
    // is served meanwhile needs root, to run a command as someone else.
    const passwd* account = getpwuid(geteuid());
    const std::string me = account != nullptr ? account->pw_name : "uid " + std::to_string(geteuid());
    // Each holds a handle, so the idle time-out leaves it alone.
    std::vector<std::unique_ptr<backend::DaemonBackend>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<backend::DaemonBackend>(daemon_->socket()));
        backend::Handle handle = 0;
        ASSERT_EQ(STATUS_SUCCESS, held.back()->Open(u"\\\\.\\Marovel", GENERIC_READ, &handle));
    }
    try {
        backend::DaemonBackend fourth(daemon_->socket());
        ADD_FAILURE() << "a fourth connection of one user was served";
    } catch (const backend::TransportError& error) {
        EXPECT_TRUE(Contains(error.what(), "too many connections for " + me + " (3 of at most 3 per user)"))
            << error.what();
    }
    if (geteuid() == 0) {
        CommandResult other = Marovel({"version"}, "", RunAs{65534, 65534, {}});
        EXPECT_EQ(0, other.exitCode) << "another user is still served\n" << other.Describe();
    } else {
        std::cout << "[ NOTE ] another user's connection needs root; not tried as uid " << geteuid() << "\n";
    }
    EXPECT_TRUE(Contains(daemon_->Log(), "connection refused: too many connections for " + me)) << daemon_->Log();

    held.pop_back();  // a connection closed makes room for one more
    ASSERT_TRUE(WaitUntil([&] {
        try {
            backend::DaemonBackend again(daemon_->socket());
            return true;
        } catch (const backend::TransportError&) {
            return false;
        }
    }));
}

TEST_F(DaemonLimitsConcurrency, AConnectionIdleWithoutHandlesIsClosedAndOneHoldingAHandleIsKept)
{
    backend::DaemonBackend holding(daemon_->socket());
    backend::Handle handle = 0;
    ASSERT_EQ(STATUS_SUCCESS, holding.Open(u"\\\\.\\Marovel", GENERIC_READ, &handle));
    for (bool hello : {false, true}) {
        RawConnection idle(daemon_->socket());
        ASSERT_TRUE(idle.connected());
        if (hello) {
            idle.SendFrame(protocol::Encode(protocol::HelloRequest{}));
            std::vector<uint8_t> reply;
            ASSERT_EQ(protocol::FrameResult::Frame, idle.Next(&reply));
        }
        // Blocks until the daemon gives up on it.
        idle.ExpectRefusedAndClosed(hello ? "idle after Hello" : "idle before Hello", STATUS_CANCELLED);
    }
    // Idle for longer than either, and still served.
    EXPECT_EQ(STATUS_SUCCESS, holding.Close(handle));
    EXPECT_TRUE(Contains(daemon_->Log(), "idle for 0.3 s while holding no handles")) << daemon_->Log();
}

// A client may start a read or a write, do something else, and only then
// take its reply (marovel read writes out one chunk while the next is read,
// marovel write reads the next from its input): the data lands in the
// buffer given at the start, and any other request meanwhile first takes
// the started transfer's reply off the connection, so each request still
// gets its own reply.
TEST_F(DaemonRobustnessConcurrency, AStartedTransferIsFinishedLaterOrSetAsideByTheNextRequest)
{
    ASSERT_EQ(0, Marovel({"image", "create", Path("plain.img"), "--size", "4M"}).exitCode);
    std::vector<uint8_t> pattern = Pattern(4 << 20, 9);
    WriteFile("plain.img", pattern);
    ASSERT_EQ(0, Marovel({"mount", Path("plain.img"), "--drive", "E"}).exitCode);
    {
        backend::DaemonBackend client(daemon_->socket());
        backend::Handle disk = 0;
        ASSERT_NT_SUCCESS(client.Open(u"\\\\.\\E:", GENERIC_READ, &disk));
        std::vector<uint8_t> buffer(1 << 20);
        client.StartRead(disk, 3 << 20, buffer.data(), static_cast<ULONG>(buffer.size()));
        ULONG_PTR information = 0;
        ASSERT_NT_SUCCESS(client.FinishRead(&information));
        EXPECT_EQ(buffer.size(), information);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), pattern.begin() + (3 << 20)));

        // Started and never finished: the length query still gets its own
        // answer, and a read after it its own data.
        std::vector<uint8_t> setAside(1 << 20, 0);
        client.StartRead(disk, 0, setAside.data(), static_cast<ULONG>(setAside.size()));
        uint8_t length[8] = {};
        ASSERT_NT_SUCCESS(
            client.DeviceIoControl(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, length, sizeof(length), &information));
        uint64_t diskLength = 0;
        std::memcpy(&diskLength, length, sizeof(diskLength));
        EXPECT_EQ(uint64_t{4} << 20, diskLength);
        EXPECT_EQ(std::vector<uint8_t>(1 << 20, 0), setAside) << "a set-aside read wrote into its buffer";
        ASSERT_NT_SUCCESS(client.Read(disk, 4096, buffer.data(), 4096, &information));
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4096, pattern.begin() + 4096));

        // One too long is refused without a word to the daemon.
        client.StartRead(disk, 0, buffer.data(), client.MaxTransfer() + 4096);
        EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE, client.FinishRead(&information));

        // A write set aside by a read of its block: the write was done
        // first, the read gets its own reply, and the write is no longer
        // there to finish.
        ASSERT_NT_SUCCESS(client.Close(disk));
        ASSERT_NT_SUCCESS(client.Open(u"\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, &disk));
        std::vector<uint8_t> block = Pattern(4096, 21);
        client.StartWrite(disk, 8192, block.data(), 4096);
        ASSERT_NT_SUCCESS(client.Read(disk, 8192, buffer.data(), 4096, &information));
        EXPECT_TRUE(std::equal(block.begin(), block.end(), buffer.begin()));
        EXPECT_THROW(client.FinishWrite(&information), std::logic_error);
        ASSERT_NT_SUCCESS(client.Close(disk));
    }
    EXPECT_EQ(0, Marovel({"unmount", "E:"}).exitCode);
}

// The daemon's end of one connection, played by the test so that it can
// look at what the client has sent at any moment: it answers the
// handshake, then takes requests and sends replies when told.
class ScriptedDaemon {
public:
    ScriptedDaemon()
    {
        char pattern[] = "/tmp/marovel-scripted-daemon-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            folder_ = pattern;
        }
        path_ = folder_ + "/socket";
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     listen(listener_, 1) == 0;
    }
    ~ScriptedDaemon()
    {
        close(connection_);
        close(listener_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    bool listening() const { return listening_; }
    // A client, connected and past its handshake.
    std::unique_ptr<backend::DaemonBackend> Connect()
    {
        std::jthread answer([this] {
            connection_ = accept(listener_, nullptr, nullptr);
            std::vector<uint8_t> hello;
            if (protocol::ReadFrame(connection_, protocol::kMaxBody, &hello) == protocol::FrameResult::Frame) {
                protocol::WriteFrame(connection_, protocol::Encode(protocol::HelloReply{}));
            }
        });
        return std::make_unique<backend::DaemonBackend>(path_);
    }
    // Runs a Start, which must return before this side replies: one that
    // waits for its reply instead finds the connection shut after a while,
    // and fails rather than hangs.
    void StartUnanswered(const std::function<void()>& start)
    {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        std::jthread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!returned.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
                shutdown(connection_, SHUT_RDWR);
            }
        });
        try {
            start();
        } catch (const backend::TransportError& error) {
            ADD_FAILURE() << "the Start waited for its reply: " << error.what();
        }
        std::lock_guard lock(mutex);
        done = true;
        returned.notify_one();
    }
    // Whether a request has come, without waiting for one.
    bool RequestWaiting() const
    {
        pollfd ready{connection_, POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }
    std::vector<uint8_t> NextRequest()
    {
        std::vector<uint8_t> body;
        EXPECT_EQ(protocol::FrameResult::Frame, protocol::ReadFrame(connection_, protocol::kMaxBody, &body));
        return body;
    }
    void Reply(const std::vector<uint8_t>& body) { ASSERT_TRUE(protocol::WriteFrame(connection_, body)); }

private:
    std::string folder_ = "/tmp";
    std::string path_;
    int listener_ = -1;
    int connection_ = -1;
    bool listening_ = false;
};

// A started read or write is on the connection when its Start returns (the
// daemon works on it while the caller is busy), its Finish takes its reply,
// and any other request first takes the reply of one nobody finished, so
// each call still gets its own.
TEST(DaemonBackendTransfers, AStartedTransferIsSentAtOnceAndAnotherRequestTakesItsReplyFirst)
{
    ScriptedDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    std::unique_ptr<backend::DaemonBackend> client = daemon.Connect();
    const std::vector<uint8_t> data = Pattern(4096, 5);
    std::vector<uint8_t> buffer(4096, 0);
    struct Case {
        const char* what;
        std::function<void()> start;
        std::function<NTSTATUS(ULONG_PTR*)> finish;
        // Whether a request is the one the start should send.
        std::function<bool(const std::vector<uint8_t>&)> isRequest;
        std::vector<uint8_t> reply;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {"a read", [&] { client->StartRead(7, 8192, buffer.data(), 4096); },
         [&](ULONG_PTR* information) { return client->FinishRead(information); },
         [](const std::vector<uint8_t>& body) {
             protocol::ReadRequest read;
             return protocol::Decode(body, &read) && read.handle == 7 && read.offset == 8192 && read.length == 4096;
         },
         protocol::Encode(protocol::ReadReply{static_cast<uint32_t>(STATUS_SUCCESS), 4096, data}), STATUS_SUCCESS,
         4096},
        {"a write", [&] { client->StartWrite(7, 8192, data.data(), 4096); },
         [&](ULONG_PTR* information) { return client->FinishWrite(information); },
         [&](const std::vector<uint8_t>& body) {
             protocol::WriteRequestView write;
             return protocol::Decode(body, &write) && write.handle == 7 && write.offset == 8192 &&
                    std::equal(write.data.begin(), write.data.end(), data.begin(), data.end());
         },
         protocol::Encode(protocol::WriteReply{static_cast<uint32_t>(STATUS_DISK_FULL), 0}), STATUS_DISK_FULL, 0},
        // A refused read's reply is shorter than the data it asked for: the
        // receive that takes it must leave the next reply for the next call.
        {"a refused read", [&] { client->StartRead(7, 8192, buffer.data(), 4096); },
         [&](ULONG_PTR* information) { return client->FinishRead(information); },
         [](const std::vector<uint8_t>& body) {
             protocol::ReadRequest read;
             return protocol::Decode(body, &read) && read.handle == 7 && read.length == 4096;
         },
         protocol::Encode(protocol::ReadReply{static_cast<uint32_t>(STATUS_ACCESS_DENIED), 0, {}}),
         STATUS_ACCESS_DENIED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(buffer.begin(), buffer.end(), 0);
        daemon.StartUnanswered(c.start);
        ASSERT_TRUE(daemon.RequestWaiting()) << "the request waits for its Finish";
        EXPECT_TRUE(c.isRequest(daemon.NextRequest()));
        daemon.Reply(c.reply);
        ULONG_PTR information = 99;
        EXPECT_NT_STATUS(c.status, c.finish(&information));
        EXPECT_EQ(c.information, information);

        // Never finished: the flush after it gets the flush's reply, not
        // this one's, and a read's data does not land in its buffer.
        std::fill(buffer.begin(), buffer.end(), 0);
        daemon.StartUnanswered(c.start);
        ASSERT_TRUE(daemon.RequestWaiting());
        EXPECT_TRUE(c.isRequest(daemon.NextRequest()));
        daemon.Reply(c.reply);
        daemon.Reply(protocol::Encode(protocol::FlushReply{static_cast<uint32_t>(STATUS_ACCESS_DENIED)}));
        EXPECT_NT_STATUS(STATUS_ACCESS_DENIED, client->Flush(7));
        protocol::FlushRequest flush;
        EXPECT_TRUE(protocol::Decode(daemon.NextRequest(), &flush));
        EXPECT_EQ(std::vector<uint8_t>(4096, 0), buffer);
        EXPECT_THROW(c.finish(&information), std::logic_error) << "a set-aside transfer was finished again";
    }
}

// A listing comes in pages: the command asks each from where the last one
// ended until it has the daemon's total, and an empty page (disks gone
// meanwhile) ends the walk below it.
TEST(DaemonBackendListing, TheCommandFollowsTheListingsPagesToItsTotal)
{
    ScriptedDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    std::unique_ptr<backend::DaemonBackend> client = daemon.Connect();
    auto page = [](std::vector<std::string> points, uint32_t total) {
        protocol::ListMountsReply reply;
        for (std::string& point : points) {
            reply.mounts.emplace_back().mountPoint = std::move(point);
        }
        reply.total = total;
        return protocol::Encode(reply);
    };
    // The replies wait in the socket before the requests that take them.
    daemon.Reply(page({"\\??\\E:\\", "\\??\\F:\\"}, 3));
    daemon.Reply(page({"\\??\\G:\\"}, 3));
    std::vector<protocol::MountRecord> mounts = client->ListMounts();
    ASSERT_EQ(3u, mounts.size());
    EXPECT_EQ("\\??\\G:\\", mounts[2].mountPoint);
    for (uint32_t first : {0u, 2u}) {
        protocol::ListMountsRequest request;
        ASSERT_TRUE(protocol::Decode(daemon.NextRequest(), &request));
        EXPECT_EQ(first, request.first);
    }
    EXPECT_FALSE(daemon.RequestWaiting()) << "asked past the total";

    daemon.Reply(page({"\\??\\E:\\"}, 5));
    daemon.Reply(page({}, 5));
    EXPECT_EQ(1u, client->ListMounts().size());
    daemon.NextRequest();
    daemon.NextRequest();
    EXPECT_FALSE(daemon.RequestWaiting()) << "asked again after an empty page";
}

}  // namespace
}  // namespace marovel::test
