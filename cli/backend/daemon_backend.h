// The remote client: the daemon's socket protocol (docs/daemon-protocol.md).
// One request at a time on one connection; reads and writes move their data
// between the socket and the caller's buffer with no copy in between. The
// daemon identifies the caller by the socket's peer credentials. Transport
// failures throw TransportError.
#pragma once

#include <sys/uio.h>

#include <span>
#include <string>
#include <vector>

#include "cli/backend/backend.h"
#include "host/ke/spin_wait.h"

namespace marovel::backend {

// The socket a client uses when none is given: $MAROVEL_SOCKET, else the
// user's own daemon if its socket exists in the user's runtime folder
// ($XDG_RUNTIME_DIR, else /run/user/<uid>; the folder must be the user's
// with mode 0700), else root's at /run/marovel/marovel.sock. Never a name
// in a folder others may write. Throws UntrustedDaemon when the runtime
// folder is someone else's and holds a socket.
std::string DefaultClientSocket();
// Where a daemon listens when not told: /run/marovel/marovel.sock for
// root, the user's private runtime folder otherwise (TransportError when
// there is none).
std::string DefaultDaemonSocket();

class DaemonBackend : public Backend {
public:
    // Connects and shakes hands; throws TransportError when it cannot, and
    // UntrustedDaemon, having sent nothing, when the socket or the process
    // listening on it belongs to neither root nor this user.
    explicit DaemonBackend(std::string socketPath);
    ~DaemonBackend() override;

    NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess = 3) override;
    NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                             ULONG outputLength, ULONG_PTR* information) override;
    NTSTATUS MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                          ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                          protocol::KeySource keySource) override;
    NTSTATUS Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information) override;
    NTSTATUS Write(Handle handle, uint64_t offset, const void* buffer, ULONG length, ULONG_PTR* information) override;
    // The request goes out at once and its reply is read in the Finish: the
    // daemon serves a connection's requests in order, so it works on this
    // transfer while the caller is busy.
    void StartRead(Handle handle, uint64_t offset, void* buffer, ULONG length) override;
    void StartWrite(Handle handle, uint64_t offset, const void* buffer, ULONG length) override;
    NTSTATUS FinishRead(ULONG_PTR* information) override;
    NTSTATUS FinishWrite(ULONG_PTR* information) override;
    NTSTATUS Close(Handle handle) override;
    NTSTATUS Flush(Handle handle) override;
    std::vector<protocol::MountRecord> ListMounts() override;
    std::vector<protocol::Holder> Holders(std::u16string_view path) override;
    uint32_t MaxTransfer() const override { return maxTransfer_; }
    std::string Describe() const override;

    // Who the daemon says we are.
    const protocol::HelloReply& hello() const { return hello_; }

    // Whether the daemon has ended this connection, looked at without
    // waiting. Between requests a running daemon sends nothing, so anything
    // to read then (the end of the stream, or an Error before it) means the
    // daemon has closed the connection: it stopped, or was killed, and the
    // disks it served went with it. Call only with no request outstanding.
    bool EndedByDaemon() const;

private:
    // Sends a request body and returns the reply body; throws on a broken
    // connection or an Error message.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request);
    // The parts of an exchange, for the data path (no copy of the payload).
    // Send says whether the request went out; the reply is read either way
    // (a refusing daemon's Error may be waiting), `sent` only chooses the
    // words of a failure.
    bool Send(std::span<const uint8_t> head, std::span<const uint8_t> payload);
    void Receive(void* data, size_t size);
    // The first bytes of a reply into `parts`, as many as have come (at
    // least one): a spin of receives that do not block while replies come
    // quickly, then one that waits. Throws at the end of the stream.
    size_t ReceiveSome(iovec* parts, size_t count, bool sent);
    [[noreturn]] void Closed(bool sent);
    // Keeps bytes [from, to) of what a receive scattered over `parts`, which
    // came past the reply being read, for the next reply.
    void KeepPast(const iovec* parts, size_t count, size_t from, size_t to);
    // A reply's length prefix and as much after it as has come, into
    // `parts` (the first at least 4 bytes long): a length outside the
    // protocol's bounds ends the connection, bytes past the reply are kept
    // (KeepPast). Returns the count received, prefix included, never past
    // the reply.
    size_t ReceiveStart(iovec* parts, size_t count, bool sent, uint32_t* length);
    std::vector<uint8_t> ReceiveReply(bool sent);
    // A reply that is not the one expected: reads the rest of its body
    // (`start` came first), throws its Error message or calls it malformed.
    [[noreturn]] void Unexpected(uint32_t bodyLength, std::span<const uint8_t> start, const char* what);
    void ThrowIfError(const std::vector<uint8_t>& reply);
    [[noreturn]] void Malformed(const char* what);
    // Sends a transfer's request (a length over the limit is refused here,
    // unsent) and records it as started.
    void Start(Started transfer, std::span<const uint8_t> head, std::span<const uint8_t> payload);

    std::string path_;
    int fd_ = -1;
    protocol::HelloReply hello_;
    uint32_t maxTransfer_ = protocol::kMaxTransfer;
    // How long the daemon takes to answer: a reply that comes within a
    // spin saves this thread a sleep and the daemon a wake-up call.
    host::ke::SpinBudget reply_;
    std::vector<uint8_t> pending_;  // received past a reply (KeepPast)
};

}  // namespace marovel::backend
