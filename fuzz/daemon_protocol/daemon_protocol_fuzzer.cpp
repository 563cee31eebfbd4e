// The daemon protocol, three ways, chosen by the input's first byte:
//  - the message decoders and the frame reader fed raw bytes: a body that
//    decodes must encode to a body that decodes to the same encoding again;
//  - a connection fed raw bytes as the socket's stream, served by the
//    daemon's own connection code against an in-process host with the
//    driver loaded;
//  - a conversation: a handshake and then requests built from the bytes
//    (opens of the control device, disks and host files, mounts of the
//    scratch images, disk queries, reads, writes, closes, lists, holders,
//    and raw frames among them), served the same way.
// After a connection ends, its served client must have closed every handle, the
// daemon's shutdown sweep must unmount every disk, and with the host gone
// nothing may be left in the pool, CNG, the host's files, the framework or
// the system's handle table.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <thread>

#include "cli/backend/in_process_host.h"
#include "cli/daemon/connection.h"
#include "cli/daemon/shutdown_sweep.h"
#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"
#include "control/marovel_public.h"
#include "disk_ioctl.h"
#include "fuzz/support/fuzz_checks.h"
#include "fuzz/support/scratch_folder.h"
#include "host/rtl/utf16.h"
#include "host/security/identity.h"

namespace {

namespace protocol = marovel::protocol;
using marovel::fuzz::Require;

std::string g_image;  // \??\C:\... of a 64 KiB scratch image

// Decodes `body` as M; when it decodes, re-encoding must be stable.
template <typename M>
void RoundTrip(std::span<const uint8_t> body)
{
    M message;
    if (!protocol::Decode(body, &message)) {
        return;
    }
    std::vector<uint8_t> once = protocol::Encode(message);
    M again;
    Require(protocol::Decode(once, &again), "a decoded message does not decode after encoding");
    Require(protocol::Encode(again) == once, "a message changes on a second round trip");
}

// The same for a message whose layout depends on the connection's version.
template <typename M>
void RoundTripAt(std::span<const uint8_t> body, uint16_t version)
{
    M message;
    if (!protocol::Decode(body, &message, version)) {
        return;
    }
    std::vector<uint8_t> once = protocol::Encode(message, version);
    M again;
    Require(protocol::Decode(once, &again, version), "a decoded message does not decode after encoding");
    Require(protocol::Encode(again, version) == once, "a message changes on a second round trip");
}

void Decoders(std::span<const uint8_t> body)
{
    protocol::BodyType(body);
    RoundTrip<protocol::HelloRequest>(body);
    RoundTrip<protocol::HelloReply>(body);
    RoundTrip<protocol::OpenRequest>(body);
    RoundTrip<protocol::OpenReply>(body);
    RoundTrip<protocol::DeviceControlRequest>(body);
    RoundTrip<protocol::DeviceControlRequestView>(body);
    RoundTrip<protocol::DeviceControlReply>(body);
    RoundTrip<protocol::ReadRequest>(body);
    RoundTrip<protocol::ReadReply>(body);
    RoundTrip<protocol::WriteRequest>(body);
    RoundTrip<protocol::WriteReply>(body);
    RoundTrip<protocol::CloseRequest>(body);
    RoundTrip<protocol::CloseReply>(body);
    RoundTrip<protocol::ListMountsReply>(body);
    RoundTrip<protocol::ListMountsRequest>(body);
    RoundTrip<protocol::HoldersRequest>(body);
    RoundTrip<protocol::HoldersReply>(body);
    RoundTrip<protocol::ErrorMessage>(body);
    RoundTripAt<protocol::ListMountsRequest>(body, protocol::kOldestProtocolVersion);
    RoundTripAt<protocol::ListMountsReply>(body, protocol::kOldestProtocolVersion);
    // Version 2's DeviceControl has no cache mode, its records none either.
    RoundTripAt<protocol::DeviceControlRequest>(body, 2);
    RoundTripAt<protocol::DeviceControlRequestView>(body, 2);
    RoundTripAt<protocol::ListMountsReply>(body, 2);

    // The same bytes as a stream of frames.
    int pipeFds[2];
    Require(pipe(pipeFds) == 0, "no pipe");
    Require(write(pipeFds[1], body.data(), body.size()) == static_cast<ssize_t>(body.size()), "short pipe write");
    close(pipeFds[1]);
    std::vector<uint8_t> frame;
    while (protocol::ReadFrame(pipeFds[0], 1024, &frame) == protocol::FrameResult::Frame) {
        Require(frame.size() >= 4 && frame.size() <= 1024, "a frame outside its limits");
    }
    close(pipeFds[0]);
}

void AppendFrame(std::vector<uint8_t>* stream, const std::vector<uint8_t>& body)
{
    uint32_t length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; i++) {
        stream->push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    stream->insert(stream->end(), body.begin(), body.end());
}

template <typename Record>
std::vector<uint8_t> RecordBytes(const Record& record)
{
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

// The input of a control request: a valid record most of the time, with a
// few bytes changed, or raw bytes.
std::vector<uint8_t> ControlInput(FuzzedDataProvider& bytes, ULONG code)
{
    std::u16string image = host::FromUtf8(g_image);
    std::vector<uint8_t> input;
    if (code == IOCTL_MAROVEL_MOUNT_DRIVE) {
        MAROVEL_DRIVE_MOUNT_REQUEST request{};
        request.Size = MAROVEL_DRIVE_MOUNT_BASE_SIZE;
        request.DriveLetter = bytes.ConsumeBool() ? u'E' : u'F';
        std::memcpy(request.ImagePath, image.data(), image.size() * sizeof(char16_t));
        request.Encryption.Encrypted = bytes.ConsumeBool();
        input = RecordBytes(request);
    } else if (code == IOCTL_MAROVEL_MOUNT_VOLUME) {
        MAROVEL_VOLUME_MOUNT_REQUEST request{};
        request.Size = MAROVEL_VOLUME_MOUNT_BASE_SIZE;
        std::memcpy(request.ImagePath, image.data(), image.size() * sizeof(char16_t));
        input = RecordBytes(request);
    } else if (code == IOCTL_MAROVEL_UNMOUNT_DRIVE) {
        MAROVEL_DRIVE_UNMOUNT_REQUEST request{};
        request.Size = sizeof(request);
        request.DriveLetter = u'E';
        input = RecordBytes(request);
    } else if (code == IOCTL_MAROVEL_UNMOUNT_VOLUME) {
        MAROVEL_VOLUME_UNMOUNT_REQUEST request{};
        request.Size = sizeof(request);
        std::u16string point = u"\\??\\MarovelDiskVolume0\\";
        std::memcpy(request.MountPoint, point.data(), point.size() * sizeof(char16_t));
        input = RecordBytes(request);
    } else {
        return bytes.ConsumeBytes<uint8_t>(bytes.ConsumeIntegralInRange<size_t>(0, 32));
    }
    for (int n = bytes.ConsumeIntegralInRange<int>(0, 3); n > 0; n--) {
        input[bytes.ConsumeIntegralInRange<size_t>(0, input.size() - 1)] = bytes.ConsumeIntegral<uint8_t>();
    }
    if (bytes.ConsumeIntegralInRange<int>(0, 7) == 0) {
        input.resize(bytes.ConsumeIntegralInRange<size_t>(0, input.size()));
    }
    return input;
}

std::vector<uint8_t> Conversation(FuzzedDataProvider& bytes)
{
    static const char* const paths[] = {
        "\\\\.\\Marovel", "\\\\.\\E:",    "\\??\\F:", "\\\\.\\MarovelDiskVolume0", "\\Device\\MarovelDiskVolume0",
        "\\??\\C:\\",     "\\??\\C:\\tmp"};
    static const ULONG codes[] = {
        IOCTL_MAROVEL_GET_VERSION,  IOCTL_MAROVEL_MOUNT_DRIVE,        IOCTL_MAROVEL_UNMOUNT_DRIVE,
        IOCTL_MAROVEL_MOUNT_VOLUME, IOCTL_MAROVEL_UNMOUNT_VOLUME,     IOCTL_DISK_GET_DRIVE_GEOMETRY,
        IOCTL_DISK_GET_LENGTH_INFO, IOCTL_STORAGE_GET_MEDIA_TYPES_EX, IOCTL_DISK_VERIFY,
        IOCTL_DISK_IS_WRITABLE};
    std::vector<uint8_t> stream;
    if (bytes.ConsumeIntegralInRange<int>(0, 15) != 0) {
        protocol::HelloRequest hello;
        if (bytes.ConsumeIntegralInRange<int>(0, 7) == 0) {
            hello.minVersion = bytes.ConsumeIntegral<uint16_t>();
        }
        AppendFrame(&stream, protocol::Encode(hello));
    }
    for (int step = 0; step < 16 && bytes.remaining_bytes() > 0; step++) {
        // Handles are small numbers the served client gives out from 1.
        uint64_t handle = bytes.ConsumeIntegralInRange<uint64_t>(0, 4);
        switch (bytes.ConsumeIntegralInRange<int>(0, 8)) {
        case 0: {
            protocol::OpenRequest open;
            open.access = bytes.ConsumeBool() ? 0xC0000000u : bytes.ConsumeIntegral<uint32_t>();
            open.shareAccess = bytes.ConsumeIntegralInRange<uint32_t>(0, 7);
            open.path = bytes.ConsumeBool() ? bytes.PickValueInArray(paths) : bytes.ConsumeRandomLengthString(40);
            AppendFrame(&stream, protocol::Encode(open));
            break;
        }
        case 1: {
            protocol::DeviceControlRequest control;
            control.handle = handle;
            control.code = bytes.ConsumeBool() ? bytes.PickValueInArray(codes) : bytes.ConsumeIntegral<uint32_t>();
            control.outputLength = bytes.ConsumeIntegralInRange<uint32_t>(0, 1024);
            control.input = ControlInput(bytes, control.code);
            control.cacheMode = static_cast<protocol::CacheMode>(bytes.ConsumeIntegralInRange<uint8_t>(0, 2));
            control.keySource = static_cast<protocol::KeySource>(
                bytes.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(protocol::kLastKeySource)));
            AppendFrame(&stream, protocol::Encode(control));
            break;
        }
        case 2: {
            protocol::ReadRequest read;
            read.handle = handle;
            read.offset = bytes.ConsumeIntegralInRange<uint64_t>(0, 70000);
            read.length = bytes.ConsumeIntegralInRange<uint32_t>(0, 2 * protocol::kMaxTransfer);
            AppendFrame(&stream, protocol::Encode(read));
            break;
        }
        case 3: {
            protocol::WriteRequest write;
            write.handle = handle;
            write.offset = bytes.ConsumeIntegralInRange<uint64_t>(0, 70000);
            write.data.assign(bytes.ConsumeIntegralInRange<size_t>(0, 8192), 0x5A);
            AppendFrame(&stream, protocol::Encode(write));
            break;
        }
        case 4: AppendFrame(&stream, protocol::Encode(protocol::CloseRequest{handle})); break;
        case 5:
            AppendFrame(&stream,
                        protocol::Encode(protocol::ListMountsRequest{bytes.ConsumeIntegralInRange<uint32_t>(0, 3)}));
            break;
        case 6: {
            protocol::HoldersRequest holders;
            holders.path = bytes.ConsumeBool() ? "E:" : bytes.ConsumeRandomLengthString(40);
            AppendFrame(&stream, protocol::Encode(holders));
            break;
        }
        case 7: AppendFrame(&stream, bytes.ConsumeBytes<uint8_t>(bytes.ConsumeIntegralInRange<size_t>(0, 48))); break;
        default: {
            std::vector<uint8_t> raw = bytes.ConsumeBytes<uint8_t>(bytes.ConsumeIntegralInRange<size_t>(0, 48));
            stream.insert(stream.end(), raw.begin(), raw.end());
            break;
        }
        }
    }
    return stream;
}

// Serves `stream` on one connection of an in-process daemon, as `kind`.
void Serve(const std::vector<uint8_t>& stream, uint8_t kind)
{
    {
        marovel::backend::InProcessHost host(100000.0);
        Require(host.DriverLoaded(), "the driver did not load");
        int fds[2];
        Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
        marovel::daemon::Peer peer;
        peer.info.pid = 4242;
        host::security::IdentityPtr identity;
        if (kind % 2 == 0) {
            peer.info = {4242, 65534, 65534, "nobody"};
            identity = host::security::User(65534, 65534, {}, "nobody");
        } else {
            peer.info = {4242, 0, 0, "root"};
            identity = host::security::Administrator(0, 0, {}, "root");
        }
        {
            // The stream ends the connection, never the idle time-out.
            marovel::daemon::Connection connection(fds[1], host.hub(), peer, identity, std::chrono::minutes(1),
                                                   [](marovel::daemon::LogEntry) {});
            // The connection closes its socket only when destroyed; the end of
            // Serve is what tells the reader below that no more replies come.
            std::thread server([&connection, fd = fds[1]] {
                connection.Serve();
                shutdown(fd, SHUT_RDWR);
            });
            // The stream is small next to the socket's buffer: it is all
            // written before the replies are read.
            size_t sent = 0;
            while (sent < stream.size()) {
                ssize_t n = send(fds[0], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;  // the daemon ended the connection
                sent += static_cast<size_t>(n);
            }
            shutdown(fds[0], SHUT_WR);
            std::vector<uint8_t> body;
            while (protocol::ReadFrame(fds[0], protocol::kMaxBody, &body) == protocol::FrameResult::Frame) {
                std::optional<uint16_t> type = protocol::BodyType(body);
                Require(type && (*type & protocol::kReplyBit) != 0, "the daemon sent something that is no reply");
            }
            server.join();
        }
        close(fds[0]);
        for (const marovel::daemon::SweepOutcome& outcome : marovel::daemon::UnmountEverything(host.hub())) {
            Require(NT_SUCCESS(outcome.status), "the shutdown sweep could not unmount " + outcome.mountPoint);
        }
    }
    marovel::fuzz::RequireHostAccountingEmpty();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string path = marovel::fuzz::MakeScratchFile("disk.img", 65536, 0);
    g_image = "\\??\\C:";
    for (char c : path) {
        g_image.push_back(c == '/' ? '\\' : c);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    std::span<const uint8_t> rest(data + 1, size - 1);
    switch (mode % 3) {
    case 0: Decoders(rest); break;
    case 1: Serve(std::vector<uint8_t>(rest.begin(), rest.end()), mode / 3); break;
    default: {
        FuzzedDataProvider bytes(rest.data(), rest.size());
        Serve(Conversation(bytes), mode / 3);
        break;
    }
    }
    return 0;
}
