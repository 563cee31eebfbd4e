// Talking to the daemon over its Unix socket.
#include "cli/backend/daemon_backend.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/backend/daemon_trust.h"
#include "cli/image/secret_bytes.h"
#include "cli/protocol/framing.h"
#include "host/client/text.h"

namespace marovel::backend {
namespace {

// The user's own daemon's socket in its runtime folder, "" when the folder
// is not private to the user (another user's folder, a wrong mode).
std::string UserSocket()
{
    std::string folder = RuntimeFolder();
    if (folder.empty() || !PrivateFolderProblem(folder).empty()) {
        return "";
    }
    return folder + "/marovel.sock";
}

// Threads of this process waiting for a reply from a daemon.
std::atomic<unsigned> awaitingReplies{0};

bool Exists(const std::string& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

}  // namespace

std::string DefaultDaemonSocket()
{
    if (geteuid() == 0) {
        return kSystemSocket;
    }
    std::string folder = RuntimeFolder();
    std::string problem = PrivateFolderProblem(folder);
    if (!problem.empty()) {
        // Common where no login session made one (su, runuser, a container):
        // say how to go on, the other commands included.
        throw TransportError("no private runtime folder for the daemon's socket (" + problem +
                             "); give --socket PATH in a folder that is yours with mode 0700, and the same path to "
                             "the other commands in $MAROVEL_SOCKET (or --socket), for example:\n"
                             "  export MAROVEL_SOCKET=$(mktemp -d)/marovel.sock\n"
                             "  marovel daemon --socket \"$MAROVEL_SOCKET\" &");
    }
    return folder + "/marovel.sock";
}

std::string DefaultClientSocket()
{
    const char* chosen = std::getenv("MAROVEL_SOCKET");
    if (chosen != nullptr && chosen[0] != '\0') {
        return chosen;
    }
    if (geteuid() != 0) {
        std::string user = UserSocket();
        if (!user.empty() && Exists(user)) {
            return user;
        }
        // A socket in a runtime folder that is not the user's own is
        // refused, not passed over: the user expected their own daemon.
        std::string folder = RuntimeFolder();
        if (user.empty() && Exists(folder + "/marovel.sock")) {
            throw UntrustedDaemon("not talking to the daemon at " + folder +
                                  "/marovel.sock: " + PrivateFolderProblem(folder) + "; nothing was sent to it");
        }
    }
    return kSystemSocket;
}

DaemonBackend::DaemonBackend(std::string socketPath) : path_(std::move(socketPath))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path)) {
        throw TransportError("the socket path " + path_ + " is too long for a Unix socket");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    CheckSocketFile(path_);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw TransportError(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd_);
        fd_ = -1;
        std::string why = error == ENOENT || error == ECONNREFUSED ? "no daemon is listening there"
                                                                   : std::string(std::strerror(error));
        throw TransportError("cannot reach the daemon at " + path_ + ": " + why);
    }
    // Before a single byte goes out: the peer credentials are those of
    // whoever listens, whatever the file's owner says.
    try {
        CheckPeer(fd_, path_);
    } catch (...) {
        close(fd_);
        fd_ = -1;
        throw;
    }
    // Requests carry up to a whole transfer of write data.
    protocol::ReserveSendBuffer(fd_, protocol::kMaxBody);
    std::vector<uint8_t> reply = Exchange(protocol::Encode(protocol::HelloRequest{}));
    if (!protocol::Decode(reply, &hello_)) {
        Malformed("handshake");
    }
    if (hello_.version != protocol::kProtocolVersion) {
        throw TransportError("the daemon at " + path_ + " speaks protocol version " + std::to_string(hello_.version) +
                             ", this marovel speaks " + std::to_string(protocol::kProtocolVersion));
    }
    maxTransfer_ = std::min(hello_.maxTransfer, protocol::kMaxTransfer);
    if (maxTransfer_ < 4096) {
        Malformed("handshake (transfer limit)");
    }
}

DaemonBackend::~DaemonBackend()
{
    // ThrowIfError may already have closed the socket and left -1 here; closing the old number
    // again could hit a descriptor opened since.
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool DaemonBackend::EndedByDaemon() const
{
    pollfd watched{fd_, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && watched.revents != 0;
}

std::string DaemonBackend::Describe() const
{
    return "the daemon at " + path_;
}

void DaemonBackend::Malformed(const char* what)
{
    throw TransportError(std::string("the daemon at ") + path_ + " sent a malformed reply to " + what);
}

bool DaemonBackend::Send(std::span<const uint8_t> head, std::span<const uint8_t> payload)
{
    if (fd_ < 0) {
        throw TransportError("the connection to the daemon at " + path_ + " is closed");
    }
    // The next reply on the socket belongs to a transfer already started, so that one is handled
    // before a new request is written.
    SetAsideStarted();
    // A daemon that refuses the connection (too many, idle) sends an Error
    // and closes, maybe before the request is written: the Error is still
    // there to read, so the caller reads even when the write failed.
    return protocol::WriteFrame(fd_, head, payload);
}

void DaemonBackend::Closed(bool sent)
{
    throw TransportError("the daemon at " + path_ +
                         (sent ? " closed the connection without a reply" : " closed the connection"));
}

size_t DaemonBackend::ReceiveSome(iovec* parts, size_t count, bool sent)
{
    if (!pending_.empty()) {
        size_t given = 0;
        for (size_t i = 0; i < count && given < pending_.size(); ++i) {
            const size_t take = std::min(parts[i].iov_len, pending_.size() - given);
            std::memcpy(parts[i].iov_base, pending_.data() + given, take);
            given += take;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(given));
        return given;
    }
    if (fd_ < 0) {
        Closed(sent);
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t got = -1;
    // The daemon answers a read from the page cache, or a disk's next
    // request, within tens of microseconds: a spin for the reply saves this
    // thread's wake-up and the daemon's send a wake-up call. Only while no
    // other thread of this process waits for a reply: the daemon's disk
    // serves one request at a time, so the others' replies come after one
    // another, and spinning for them takes processors the daemon needs.
    const bool alone = awaitingReplies.fetch_add(1, std::memory_order_relaxed) == 0;
    bool others = false;
    bool came = alone && reply_.SpinOnCalls([&] {
        others = awaitingReplies.load(std::memory_order_relaxed) > 1;
        if (others) {
            return true;
        }
        got = recvmsg(fd_, &message, MSG_DONTWAIT);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }) && !others;
    if (!came) {
        do {
            got = recvmsg(fd_, &message, 0);
        } while (got < 0 && errno == EINTR);
        if (alone && !others) {
            reply_.Signalled(host::ke::SpinBudget::Clock::now());
        }
    }
    awaitingReplies.fetch_sub(1, std::memory_order_relaxed);
    if (got <= 0) {
        Closed(sent);
    }
    return static_cast<size_t>(got);
}

void DaemonBackend::KeepPast(const iovec* parts, size_t count, size_t from, size_t to)
{
    std::vector<uint8_t> past;
    size_t at = 0;
    for (size_t i = 0; i < count && at < to; ++i) {
        const uint8_t* base = static_cast<const uint8_t*>(parts[i].iov_base);
        const size_t begin = std::max(from, at);
        const size_t end = std::min(to, at + parts[i].iov_len);
        if (begin < end) {
            past.insert(past.end(), base + (begin - at), base + (end - at));
        }
        at += parts[i].iov_len;
    }
    pending_.insert(pending_.begin(), past.begin(), past.end());
}

size_t DaemonBackend::ReceiveStart(iovec* parts, size_t count, bool sent, uint32_t* length)
{
    uint8_t* prefix = static_cast<uint8_t*>(parts[0].iov_base);
    size_t got = ReceiveSome(parts, count, sent);
    if (got < 4) {
        Receive(prefix + got, 4 - got);
        got = 4;
    }
    *length = protocol::DecodeFrameLength(prefix);
    if (*length > protocol::kMaxBody || *length < 4) {
        Closed(sent);
    }
    if (got > 4 + static_cast<size_t>(*length)) {
        KeepPast(parts, count, 4 + static_cast<size_t>(*length), got);
        got = 4 + static_cast<size_t>(*length);
    }
    return got;
}

void DaemonBackend::Receive(void* data, size_t size)
{
    const size_t early = std::min(size, pending_.size());
    if (early != 0) {
        std::memcpy(data, pending_.data(), early);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(early));
    }
    if (size != early && !protocol::ReadExactly(fd_, static_cast<uint8_t*>(data) + early, size - early)) {
        throw TransportError("the daemon at " + path_ + " closed the connection without a reply");
    }
}

// Puts the bytes already taken back in front and reads only the remainder, so that an Error
// message can be decoded whole. With a 40-byte body and 16 bytes in start, 24 more are read. start
// must not be longer than bodyLength, or the subtraction wraps.
void DaemonBackend::Unexpected(uint32_t bodyLength, std::span<const uint8_t> start, const char* what)
{
    std::vector<uint8_t> body(start.begin(), start.end());
    body.resize(bodyLength);
    Receive(body.data() + start.size(), bodyLength - start.size());
    ThrowIfError(body);
    Malformed(what);
}

void DaemonBackend::ThrowIfError(const std::vector<uint8_t>& reply)
{
    protocol::ErrorMessage error;
    if (protocol::BodyType(reply) == static_cast<uint16_t>(protocol::MessageType::Error) &&
        protocol::Decode(reply, &error)) {
        close(fd_);
        fd_ = -1;
        pending_.clear();
        throw TransportError("the daemon at " + path_ + " ended the connection: " + error.message);
    }
}

std::vector<uint8_t> DaemonBackend::ReceiveReply(bool sent)
{
    // A reply of a few dozen bytes (a write's, a close's) comes in one
    // receive; bytes past it (a reply sent early) wait for the next.
    uint8_t start[4 + 60];
    iovec part{start, sizeof(start)};
    uint32_t length = 0;
    size_t got = ReceiveStart(&part, 1, sent, &length);
    std::vector<uint8_t> reply(start + 4, start + got);
    reply.resize(length);
    Receive(reply.data() + (got - 4), length - (got - 4));
    ThrowIfError(reply);
    return reply;
}

std::vector<uint8_t> DaemonBackend::Exchange(const std::vector<uint8_t>& request)
{
    bool sent = Send(request, {});
    return ReceiveReply(sent);
}

NTSTATUS DaemonBackend::Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess)
{
    protocol::OpenRequest request{access, shareAccess, host::client::ToUtf8(path)};
    protocol::OpenReply reply;
    if (!protocol::Decode(Exchange(protocol::Encode(request)), &reply)) {
        Malformed("open");
    }
    // On a failure status the caller's handle keeps its old value.
    if (NT_SUCCESS(static_cast<NTSTATUS>(reply.status))) {
        *handle = reply.handle;
    }
    return static_cast<NTSTATUS>(reply.status);
}

NTSTATUS DaemonBackend::DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                        ULONG outputLength, ULONG_PTR* information)
{
    return MountControl(handle, code, input, inputLength, output, outputLength, information,
                        protocol::CacheMode::Default, protocol::KeySource::Unknown);
}

NTSTATUS DaemonBackend::MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                     ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                                     protocol::KeySource keySource)
{
    if (inputLength > maxTransfer_ || outputLength > maxTransfer_) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The input goes straight from the caller's buffer into the body: a
    // mount request's key has one copy here, the body, wiped below.
    protocol::DeviceControlRequestView request;
    request.handle = handle;
    request.code = code;
    request.outputLength = outputLength;
    request.cacheMode = cacheMode;
    request.keySource = keySource;
    if (input != nullptr) {
        request.input = {static_cast<const uint8_t*>(input), inputLength};
    }
    std::vector<uint8_t> body = protocol::Encode(request);
    std::vector<uint8_t> replyBody;
    try {
        replyBody = Exchange(body);
    } catch (...) {
        image::Wipe(body.data(), body.size());
        throw;
    }
    image::Wipe(body.data(), body.size());
    protocol::DeviceControlReply reply;
    if (!protocol::Decode(replyBody, &reply) || reply.output.size() > outputLength) {
        Malformed("a device-control request");
    }
    if (!reply.output.empty()) {
        std::memcpy(output, reply.output.data(), reply.output.size());
    }
    if (information != nullptr) {
        *information = static_cast<ULONG_PTR>(reply.information);
    }
    return static_cast<NTSTATUS>(reply.status);
}

NTSTATUS DaemonBackend::Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information)
{
    StartRead(handle, offset, buffer, length);
    return FinishRead(information);
}

NTSTATUS DaemonBackend::Write(Handle handle, uint64_t offset, const void* buffer, ULONG length, ULONG_PTR* information)
{
    StartWrite(handle, offset, buffer, length);
    return FinishWrite(information);
}

void DaemonBackend::Start(Started transfer, std::span<const uint8_t> head, std::span<const uint8_t> payload)
{
    SetAsideStarted();
    // An oversized transfer is given its outcome now and sends nothing; the matching Finish
    // reports it without waiting for a reply that would never come.
    if (transfer.length > maxTransfer_) {
        transfer.outcome = Outcome{STATUS_INVALID_BUFFER_SIZE, 0};
    } else {
        transfer.sent = Send(head, payload);
    }
    // Recorded only after Send, which itself calls SetAsideStarted and must not find this transfer
    // there. If Send throws, nothing is recorded.
    started_ = transfer;
}

// The buffer must stay valid until the transfer is finished, since the data is received into it
// only then.
void DaemonBackend::StartRead(Handle handle, uint64_t offset, void* buffer, ULONG length)
{
    Start(Begun(Transfer::Read, buffer, length), protocol::Encode(protocol::ReadRequest{handle, offset, length}), {});
}

void DaemonBackend::StartWrite(Handle handle, uint64_t offset, const void* buffer, ULONG length)
{
    // Only the fields are encoded; the payload goes to Send as a view of the caller's buffer.
    protocol::WriteRequestHead head = protocol::EncodeWriteRequestHead(handle, offset, length);
    Start(Begun(Transfer::Write, nullptr, length), head, {static_cast<const uint8_t*>(buffer), length});
}

NTSTATUS DaemonBackend::FinishRead(ULONG_PTR* information)
{
    Started transfer = TakeStarted(Transfer::Read);
    if (transfer.outcome) {
        return Report(*transfer.outcome, information);
    }
    // The reply's length and fields into `start`, its data straight into
    // the caller's buffer, in one receive when it has all come; anything
    // else (an Error message) is read whole. A reply shorter than the read
    // asked for (an error's) may come with bytes past it: they wait for the
    // next reply.
    uint8_t start[4 + protocol::kReadReplyHead];
    iovec parts[2] = {{start, sizeof(start)}, {transfer.readInto, transfer.length}};
    const size_t partCount = transfer.length != 0 && transfer.readInto != nullptr ? 2 : 1;
    uint32_t bodyLength = 0;
    size_t got = ReceiveStart(parts, partCount, transfer.sent, &bodyLength);
    if (bodyLength < protocol::kReadReplyHead) {
        Unexpected(bodyLength, {start + 4, got - 4}, "a read");
    }
    if (got < sizeof(start)) {
        Receive(start + got, sizeof(start) - got);
        got = sizeof(start);
    }
    const size_t dataGot = got - sizeof(start);  // already in the caller's buffer
    std::span<const uint8_t> head(start + 4, protocol::kReadReplyHead);
    uint32_t status = 0;
    uint64_t reported = 0;
    uint32_t count = 0;
    if (!protocol::DecodeReadReplyHead(head, &status, &reported, &count)) {
        std::vector<uint8_t> begun(head.begin(), head.end());
        const uint8_t* data = static_cast<const uint8_t*>(transfer.readInto);
        begun.insert(begun.end(), data, data + dataGot);
        Unexpected(bodyLength, begun, "a read");
    }
    if (count > transfer.length || bodyLength != protocol::kReadReplyHead + count) {
        Malformed("a read");
    }
    Receive(static_cast<uint8_t*>(transfer.readInto) + dataGot, count - dataGot);
    return Report({static_cast<NTSTATUS>(status), count}, information);
}

NTSTATUS DaemonBackend::FinishWrite(ULONG_PTR* information)
{
    Started transfer = TakeStarted(Transfer::Write);
    if (transfer.outcome) {
        return Report(*transfer.outcome, information);
    }
    protocol::WriteReply reply;
    // A write reply brings no bulk data, so the ordinary whole-body path serves here.
    if (!protocol::Decode(ReceiveReply(transfer.sent), &reply)) {
        Malformed("a write");
    }
    return Report({static_cast<NTSTATUS>(reply.status), static_cast<ULONG_PTR>(reply.information)}, information);
}

// The remaining calls share one pattern: a full exchange, then a TransportError if the reply does
// not decode. A refusal by the daemon comes back as the status instead.
NTSTATUS DaemonBackend::Close(Handle handle)
{
    protocol::CloseReply reply;
    if (!protocol::Decode(Exchange(protocol::Encode(protocol::CloseRequest{handle})), &reply)) {
        Malformed("a close");
    }
    return static_cast<NTSTATUS>(reply.status);
}

NTSTATUS DaemonBackend::Flush(Handle handle)
{
    protocol::FlushReply reply;
    if (!protocol::Decode(Exchange(protocol::Encode(protocol::FlushRequest{handle})), &reply)) {
        Malformed("a flush");
    }
    return static_cast<NTSTATUS>(reply.status);
}

// The listing comes in pages: ask from where the last one ended until the
// daemon's total is reached. Disks mounted or unmounted between two pages
// may shift the rest by one; an empty page ends the walk in any case.
std::vector<protocol::MountRecord> DaemonBackend::ListMounts()
{
    std::vector<protocol::MountRecord> mounts;
    for (;;) {
        protocol::ListMountsReply reply;
        protocol::ListMountsRequest request{static_cast<uint32_t>(mounts.size())};
        if (!protocol::Decode(Exchange(protocol::Encode(request, hello_.version)), &reply, hello_.version)) {
            Malformed("a mount listing");
        }
        if (reply.mounts.empty()) {
            return mounts;
        }
        mounts.insert(mounts.end(), std::make_move_iterator(reply.mounts.begin()),
                      std::make_move_iterator(reply.mounts.end()));
        if (mounts.size() >= reply.total) {
            return mounts;
        }
    }
}

std::vector<protocol::Holder> DaemonBackend::Holders(std::u16string_view path)
{
    protocol::HoldersReply reply;
    if (!protocol::Decode(Exchange(protocol::Encode(protocol::HoldersRequest{host::client::ToUtf8(path)})), &reply)) {
        Malformed("a holders query");
    }
    return reply.holders;
}

}  // namespace marovel::backend
