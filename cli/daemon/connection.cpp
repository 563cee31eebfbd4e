// Serving one connection.
#include "cli/daemon/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/daemon/request_log.h"
#include "cli/protocol/framing.h"
#include "control/marovel_public.h"
#include "host/client/text.h"

namespace marovel::daemon {
namespace {

using protocol::MessageType;

// Connections serving a request now, in the whole process.
std::atomic<unsigned> busyConnections{0};

// What a refused connection may still send before it is closed regardless.
constexpr size_t kMaxDrain = 1 << 20;

// Data of a reply travels unless the status is an error (warnings such as
// STATUS_BUFFER_OVERFLOW still carry data).
bool CarriesData(NTSTATUS status)
{
    return !NT_ERROR(status);
}

LogEntry Entry(int priority, std::string message, NTSTATUS status)
{
    LogEntry entry;
    entry.priority = priority;
    entry.message = std::move(message);
    entry.status = host::client::StatusName(status);
    return entry;
}

// A raw open of a disk (a read, a write, an export's plugin), as opposed to
// the control device every command opens.
bool OpensADisk(const std::string& path)
{
    static constexpr std::string_view kControl = "\\\\.\\marovel";
    return !std::equal(path.begin(), path.end(), kControl.begin(), kControl.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

}  // namespace

Connection::Connection(int fd, serving::ServingHub& hub, Peer peer, host::client::IdentityPtr identity,
                       std::chrono::milliseconds idleTimeout, Log log)
    : fd_(fd),
      hub_(hub),
      peer_(std::move(peer)),
      identity_(std::move(identity)),
      idleTimeout_(idleTimeout),
      accepted_(std::chrono::steady_clock::now()),
      log_(std::move(log))
{
    // Each receive is bounded by the idle time-out; a frame as a whole by
    // its deadline (FrameDeadlineFromNow), which narrows this when needed.
    timeval timeout{static_cast<time_t>(idleTimeout_.count() / 1000),
                    static_cast<suseconds_t>(idleTimeout_.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

Connection::~Connection()
{
    // The served client is destroyed while the descriptor is still open, so the socket closes only
    // after its teardown has finished.
    served_.reset();
    close(fd_);
}

// Ends only the receiving side: a Serve loop waiting in poll wakes and finds the end of the
// stream, while a reply in progress can still be sent. The descriptor stays open until the
// destructor.
void Connection::StopReading()
{
    shutdown(fd_, SHUT_RD);
}

std::string Connection::Seconds() const
{
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%g", static_cast<double>(idleTimeout_.count()) / 1000.0);
    return seconds;
}

std::chrono::steady_clock::time_point Connection::FrameDeadlineFromNow() const
{
    return served_ ? std::chrono::steady_clock::now() + idleTimeout_ : accepted_ + idleTimeout_;
}

bool Connection::RequestBegun()
{
    // A peek, so the bytes are read (and a key in them copied) only once,
    // into the body. The end of the stream and a failure are there for
    // ReadFrame to find.
    uint8_t first = 0;
    ssize_t got = recv(fd_, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool Connection::AwaitRequest()
{
    // A client that was just answered and keeps its disk busy (an export's
    // requests one after another) sends its next request within
    // microseconds: a spin for it saves this thread's wake-up from poll, and
    // the client's send a wake-up call. Only while no other connection is
    // serving a request: then the processors are better left to it, and
    // this client's next request is likely behind it anyway.
    const bool spun = served_ && busyConnections.load(std::memory_order_relaxed) == 0;
    bool others = false;
    if (spun && nextRequest_.SpinOnCalls([&] {
            others = busyConnections.load(std::memory_order_relaxed) != 0;
            return others || RequestBegun();
        }) &&
        !others) {
        return true;
    }
    for (;;) {
        // Before Hello the wait is what is left of the handshake's bound, so
        // that no connection stays without saying who it is.
        std::chrono::milliseconds wait = idleTimeout_;
        if (!served_) {
            wait = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(accepted_ + idleTimeout_ -
                                                                                  std::chrono::steady_clock::now()));
        }
        pollfd watched{fd_, POLLIN, 0};
        int ready = poll(&watched, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready != 0) {
            if (spun && !others) {
                // Learnt at the wake-up, a little late: what matters is that
                // this wait was longer than the spin.
                nextRequest_.Signalled(host::ke::SpinBudget::Clock::now());
            }
            return true;  // a request, the end of the stream, or an error for ReadFrame to find
        }
        // Handles are state the client keeps here between requests (an
        // export, a transfer in pieces): such a connection may rest.
        if (served_ && served_->HoldsHandles()) {
            continue;
        }
        Refuse(STATUS_CANCELLED, served_ ? "idle for " + Seconds() + " s while holding no handles"
                                         : "no Hello within " + Seconds() + " s of connecting");
        return false;
    }
}

void Connection::Serve()
{
    for (;;) {
        if (!AwaitRequest()) {
            return;
        }
        protocol::FrameResult result = protocol::ReadFrame(fd_, protocol::kMaxBody, &body_,
                                                           protocol::FrameDeadline{FrameDeadlineFromNow(),
                                                                                   idleTimeout_});
        switch (result) {
        case protocol::FrameResult::Frame: break;
        case protocol::FrameResult::Closed:
        case protocol::FrameResult::Failed: return;
        case protocol::FrameResult::Truncated:
            log_(Entry(LOG_WARNING, "a message was cut short; connection closed", STATUS_INVALID_PARAMETER));
            return;
        case protocol::FrameResult::Oversized:
            Refuse(STATUS_INVALID_BUFFER_SIZE,
                   "a message is larger than the limit of " + std::to_string(protocol::kMaxBody) + " bytes");
            return;
        case protocol::FrameResult::Late:
            Refuse(STATUS_CANCELLED, served_ ? "a message was not whole within " + Seconds() + " s of its first byte"
                                             : "no Hello within " + Seconds() + " s of connecting");
            return;
        case protocol::FrameResult::Empty:
            Refuse(STATUS_INVALID_PARAMETER, "a message is shorter than its type field");
            return;
        }
        busyConnections.fetch_add(1, std::memory_order_relaxed);
        Outcome outcome = Handle(body_.body());
        busyConnections.fetch_sub(1, std::memory_order_relaxed);
        // A device-control body may have carried an image key; reads and
        // writes carry disk data only, which is not wiped.
        if (protocol::BodyType(body_.body()) != static_cast<uint16_t>(MessageType::Read) &&
            protocol::BodyType(body_.body()) != static_cast<uint16_t>(MessageType::Write)) {
            body_.Wipe();
        }
        if (outcome == Outcome::End) {
            return;
        }
    }
}

Connection::Outcome Connection::Handle(std::span<const uint8_t> body)
{
    std::optional<uint16_t> type = protocol::BodyType(body);
    // served_ doubles as the handshake state: while it is null only Hello is accepted, so the
    // handlers reached from the switch below can use it unchecked.
    if (!served_) {
        if (type != static_cast<uint16_t>(MessageType::Hello)) {
            return Refuse(STATUS_INVALID_PARAMETER, "the first message must be Hello");
        }
        return Hello(body);
    }
    // The type is present here because Serve refuses a frame too short to hold one before it calls
    // Handle.
    switch (static_cast<MessageType>(*type)) {
    case MessageType::Open: return Open(body);
    case MessageType::DeviceControl: return DeviceControl(body);
    case MessageType::Read: return Read(body);
    case MessageType::Write: return Write(body);
    case MessageType::Close: return Close(body);
    case MessageType::Flush: return Flush(body);
    case MessageType::ListMounts: return ListMounts(body);
    case MessageType::Holders: return Holders(body);
    case MessageType::Hello: return Refuse(STATUS_INVALID_PARAMETER, "Hello was already sent on this connection");
    default: return Refuse(STATUS_NOT_SUPPORTED, "unknown message type " + Hex(*type));
    }
}

// A reply that cannot be written ends the connection. A failed operation does not: its status
// travels inside the reply and the outcome is Continue.
Connection::Outcome Connection::Reply(const std::vector<uint8_t>& body)
{
    return protocol::WriteFrame(fd_, body) ? Outcome::Continue : Outcome::End;
}

Connection::Outcome Connection::Refuse(NTSTATUS status, const std::string& message)
{
    log_(Entry(LOG_WARNING, EscapeForLog(message) + "; connection closed", status));
    protocol::WriteFrame(fd_, protocol::Encode(protocol::ErrorMessage{static_cast<uint32_t>(status), message}));
    // Closing with unread input makes the kernel reset the connection, and
    // the client may lose the Error message before it reads it. So end our
    // side, then take what the client still sends, within bounds, so the
    // close is an orderly one.
    shutdown(fd_, SHUT_WR);
    timeval timeout{0, 200 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint8_t scrap[4096];
    for (size_t drained = 0; drained < kMaxDrain;) {
        ssize_t got = recv(fd_, scrap, sizeof(scrap), 0);
        if (got <= 0) {
            break;
        }
        drained += static_cast<size_t>(got);
    }
    return Outcome::End;
}

Connection::Outcome Connection::Hello(std::span<const uint8_t> body)
{
    protocol::HelloRequest request;
    if (!protocol::Decode(body, &request) || request.magic != protocol::kMagic) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Hello (this is the Marovel daemon)");
    }
    // The newest version both sides speak.
    uint16_t version = std::min(request.maxVersion, protocol::kProtocolVersion);
    if (version < request.minVersion || version < protocol::kOldestProtocolVersion) {
        return Refuse(STATUS_NOT_SUPPORTED, "protocol versions " + std::to_string(request.minVersion) + " to " +
                                                std::to_string(request.maxVersion) +
                                                " asked; this daemon speaks versions " +
                                                std::to_string(protocol::kOldestProtocolVersion) + " to " +
                                                std::to_string(protocol::kProtocolVersion));
    }
    version_ = version;
    served_ = std::make_unique<serving::ServedClient>(hub_, identity_, peer_.info);
    protocol::HelloReply reply;
    reply.version = version_;
    reply.uid = peer_.info.uid;
    reply.gid = peer_.info.gid;
    reply.kind = identity_->IsSystem()          ? protocol::PeerKind::System
                 : identity_->IsAdministrator() ? protocol::PeerKind::Administrator
                                                : protocol::PeerKind::User;
    reply.name = peer_.info.user;
    return Reply(protocol::Encode(reply));
}

Connection::Outcome Connection::Open(std::span<const uint8_t> body)
{
    protocol::OpenRequest request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Open");
    }
    protocol::OpenReply reply;
    host::client::Handle handle = 0;
    reply.status = static_cast<uint32_t>(
        served_->Open(host::client::FromUtf8(request.path), request.access, &handle, request.shareAccess));
    reply.handle = NT_SUCCESS(static_cast<NTSTATUS>(reply.status)) ? handle : 0;
    const auto status = static_cast<NTSTATUS>(reply.status);
    // Refused opens, and every open of a disk: who reads, writes or exports
    // which disk.
    if (!NT_SUCCESS(status) || OpensADisk(request.path)) {
        const bool writes = (request.access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
        LogEntry entry = Entry(PriorityOf(status),
                               "open " + EscapeForLog(request.path) + (writes ? " for read-write" : " for reading") +
                                   (NT_SUCCESS(status) ? "" : " refused") + ": " + host::client::FormatStatus(status),
                               status);
        entry.target = request.path;
        log_(std::move(entry));
    }
    return Reply(protocol::Encode(reply));
}

Connection::Outcome Connection::DeviceControl(std::span<const uint8_t> body)
{
    // The input stays in the received body, which Serve wipes once the
    // request is answered: a mount request's key is not copied here.
    protocol::DeviceControlRequestView request;
    if (!protocol::Decode(body, &request, version_)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed DeviceControl");
    }
    std::vector<uint8_t> output(request.outputLength);
    ULONG_PTR information = 0;
    // Every mount and unmount goes in the log, with who asked and the outcome.
    std::optional<DescribedRequest> logged = DescribeControlRequest(request.code, request.input.data(),
                                                                    request.input.size());
    NTSTATUS status = served_->DeviceIoControl(request.handle, request.code,
                                               request.input.empty() ? nullptr : request.input.data(),
                                               static_cast<ULONG>(request.input.size()),
                                               output.empty() ? nullptr : output.data(), request.outputLength,
                                               &information, request.cacheMode, request.keySource);
    if (logged) {
        LogEntry entry = Entry(PriorityOf(status), logged->text, status);
        if (request.code == IOCTL_MAROVEL_MOUNT_VOLUME && NT_SUCCESS(status)) {
            logged->target = VolumeNameFromReply(output.data(), std::min<size_t>(information, output.size()));
            entry.message += " " + EscapeForLog(logged->target);
        }
        if (request.code == IOCTL_MAROVEL_MOUNT_DRIVE || request.code == IOCTL_MAROVEL_MOUNT_VOLUME) {
            entry.message += served_->ImageCacheOf(request.cacheMode) == host::client::CacheMode::Writeback
                                 ? " (cache writeback)"
                                 : " (cache none)";
        }
        entry.message += " => " + host::client::FormatStatus(status) +
                         (served_->AnsweredHeldUnmount() ? " (the disk is held open; not sent to the driver)" : "");
        entry.target = logged->target;
        entry.image = logged->image;
        log_(std::move(entry));
    }
    protocol::DeviceControlReply reply;
    reply.status = static_cast<uint32_t>(status);
    reply.information = information;
    if (CarriesData(status)) {
        output.resize(std::min<size_t>(information, output.size()));
        reply.output = std::move(output);
    }
    return Reply(protocol::Encode(reply));
}

Connection::Outcome Connection::Read(std::span<const uint8_t> body)
{
    protocol::ReadRequest request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Read");
    }
    // Allocated on the first read and kept for later ones, so a connection that never reads does
    // not pay for it.
    if (readData_ == nullptr) {
        readData_.reset(new uint8_t[protocol::kMaxTransfer]);  // no zero fill: the read fills what it reports
    }
    ULONG_PTR information = 0;
    NTSTATUS status = served_->Read(request.handle, request.offset, request.length == 0 ? nullptr : readData_.get(),
                                    request.length, &information);
    // Only count is cut to the requested length, and to 0 on an error; the head still passes on
    // information as reported.
    uint32_t count = CarriesData(status) ? static_cast<uint32_t>(std::min<ULONG_PTR>(information, request.length)) : 0;
    protocol::ReadReplyHead head = protocol::EncodeReadReplyHead(static_cast<uint32_t>(status), information, count);
    // Head and data are written from where they lie instead of through Reply, which would need the
    // data copied into one encoded body first.
    return protocol::WriteFrame(fd_, head, {readData_.get(), count}) ? Outcome::Continue : Outcome::End;
}

// The decoded request is a view, so the body passed in must stay unchanged until the write
// returns; Serve reuses its buffer only after Handle is done.
Connection::Outcome Connection::Write(std::span<const uint8_t> body)
{
    protocol::WriteRequestView request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Write");
    }
    ULONG_PTR information = 0;
    NTSTATUS status = served_->Write(request.handle, request.offset,
                                     request.data.empty() ? nullptr : request.data.data(),
                                     static_cast<ULONG>(request.data.size()), &information);
    return Reply(protocol::Encode(protocol::WriteReply{static_cast<uint32_t>(status), information}));
}

Connection::Outcome Connection::Close(std::span<const uint8_t> body)
{
    protocol::CloseRequest request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Close");
    }
    // A bad close is answered with its status and the connection goes on; only a message that does
    // not decode ends it.
    return Reply(protocol::Encode(protocol::CloseReply{static_cast<uint32_t>(served_->Close(request.handle))}));
}

Connection::Outcome Connection::Flush(std::span<const uint8_t> body)
{
    protocol::FlushRequest request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Flush");
    }
    return Reply(protocol::Encode(protocol::FlushReply{static_cast<uint32_t>(served_->Flush(request.handle))}));
}

Connection::Outcome Connection::ListMounts(std::span<const uint8_t> body)
{
    protocol::ListMountsRequest request;
    if (!protocol::Decode(body, &request, version_)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed ListMounts");
    }
    // One page from `first`, as much as one reply may carry; a version-1
    // client, which cannot ask for more, gets the first page.
    std::vector<protocol::MountRecord> mounts = served_->ListMounts();
    protocol::ListMountsReply reply;
    reply.total = static_cast<uint32_t>(std::min<size_t>(mounts.size(), UINT32_MAX));
    size_t first = std::min<size_t>(request.first, mounts.size());
    size_t fit = protocol::MountsThatFit(std::span<const protocol::MountRecord>(mounts).subspan(first), version_);
    reply.mounts.assign(std::make_move_iterator(mounts.begin() + first),
                        std::make_move_iterator(mounts.begin() + first + fit));
    return Reply(protocol::Encode(reply, version_));
}

Connection::Outcome Connection::Holders(std::span<const uint8_t> body)
{
    protocol::HoldersRequest request;
    if (!protocol::Decode(body, &request)) {
        return Refuse(STATUS_INVALID_PARAMETER, "malformed Holders");
    }
    protocol::HoldersReply reply;
    // The reply is filled with holders alone and no status, so an empty list is an ordinary
    // answer.
    reply.holders = served_->Holders(host::client::FromUtf8(request.path));
    return Reply(protocol::Encode(reply));
}

}  // namespace marovel::daemon
