// One daemon connection: the handshake, then requests served one at a time
// on the connection's own thread, each through the connection's served
// client. A frame that breaks the protocol ends this connection only (with
// an Error message when one can still be sent); the served client, and with
// it every handle the client held, goes when the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/daemon/daemon_log.h"
#include "cli/daemon/peer_identity.h"
#include "cli/protocol/framing.h"
#include "cli/protocol/messages.h"
#include "cli/serving/served_client.h"
#include "host/ke/spin_wait.h"

namespace marovel::daemon {

class Connection {
public:
    // Takes an entry with the request's own fields; the caller adds who
    // sent it.
    using Log = std::function<void(LogEntry)>;

    // `idleTimeout`: how long the connection may wait for its next request
    // while it holds no handles.
    Connection(int fd, serving::ServingHub& hub, Peer peer, host::client::IdentityPtr identity,
               std::chrono::milliseconds idleTimeout, Log log);
    ~Connection();  // closes the socket
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves until the client leaves, breaks the protocol, or StopReading.
    void Serve();
    // Ends the connection after the request in progress, if any, has been
    // answered (daemon shutdown). Any thread.
    void StopReading();

private:
    enum class Outcome { Continue, End };

    // Waits for the next request to begin; false when the connection has
    // been idle too long without holding a handle, or has not said Hello
    // in time (it is then closed).
    bool AwaitRequest();
    // Whether the next request has begun to come (or the stream ended), without waiting.
    bool RequestBegun();
    // When the frame now beginning must be whole: one idle time-out after
    // its first byte, and a Hello one idle time-out after the connection.
    std::chrono::steady_clock::time_point FrameDeadlineFromNow() const;
    std::string Seconds() const;  // the idle time-out, for messages

    Outcome Handle(std::span<const uint8_t> body);
    Outcome Hello(std::span<const uint8_t> body);
    Outcome Open(std::span<const uint8_t> body);
    Outcome DeviceControl(std::span<const uint8_t> body);
    Outcome Read(std::span<const uint8_t> body);
    Outcome Write(std::span<const uint8_t> body);
    Outcome Close(std::span<const uint8_t> body);
    Outcome Flush(std::span<const uint8_t> body);
    Outcome ListMounts(std::span<const uint8_t> body);
    Outcome Holders(std::span<const uint8_t> body);

    Outcome Reply(const std::vector<uint8_t>& body);
    // Sends an Error message and ends the connection.
    Outcome Refuse(NTSTATUS status, const std::string& message);

    int fd_;
    serving::ServingHub& hub_;
    Peer peer_;
    host::client::IdentityPtr identity_;
    std::chrono::milliseconds idleTimeout_;
    std::chrono::steady_clock::time_point accepted_;
    Log log_;
    std::unique_ptr<serving::ServedClient> served_;  // from the handshake on
    uint16_t version_ = protocol::kProtocolVersion;  // settled by the handshake
    // Reused for every request: the body read, and a read's data, which
    // goes out behind its reply's fields without a copy.
    protocol::FrameBuffer body_;
    std::unique_ptr<uint8_t[]> readData_;
    // How long this client takes to send its next request once answered:
    // a busy one (an export's requests) is waited for with a spin, which
    // saves the wake-up from poll; an idle one costs a few receives.
    host::ke::SpinBudget nextRequest_;
};

}  // namespace marovel::daemon
