// The daemon's accept loop, its connection threads and its shutdown.
//
// Signals: SIGTERM and SIGINT are blocked in every thread (before the
// platform starts its own threads, which inherit the mask) and taken from a
// signalfd in the accept loop, so no handler ever runs inside the platform.
#include "cli/daemon/daemon_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/backend/in_process_host.h"
#include "cli/daemon/connection.h"
#include "cli/daemon/daemon_log.h"
#include "cli/daemon/descriptor_reserve.h"
#include "cli/daemon/open_disks_first.h"
#include "cli/ui/exit_codes.h"
#include "cli/daemon/listening_socket.h"
#include "cli/daemon/peer_identity.h"
#include "cli/daemon/shutdown_sweep.h"
#include "cli/protocol/framing.h"
#include "cli/ui/exit_codes.h"
#include "cli/protocol/messages.h"
#include "host/client/text.h"

namespace marovel::daemon {
namespace {

// A client that stops reading its replies must not hold up the shutdown.
constexpr int kSendTimeoutSeconds = 10;
// How long a stop waits for open disks to close their file systems.
constexpr std::chrono::seconds kOpenDisksStopTime{20};

// When the process is out of descriptors, how often the log says so.
constexpr std::chrono::seconds kOutOfDescriptorsLogEvery{10};

// A connection and its thread. The thread ends the connection itself when
// the client leaves; `mutex` keeps the shutdown's StopReading off a
// connection being destroyed.
struct Slot {
    uint32_t uid = 0;
    bool administrator = false;
    std::mutex mutex;
    std::unique_ptr<Connection> connection;
    std::thread thread;
    // Set as the thread's last act, after the connection is destroyed, so Reap's join on such a
    // slot hardly waits.
    std::atomic<bool> done{false};
};

class Server {
public:
    Server(const DaemonOptions& options, DaemonLog& log, serving::ServingHub& hub, ListeningSocket& socket)
        : options_(options), log_(log), hub_(hub), socket_(socket)
    {
    }

    void Accept();
    void Reap(bool all);
    void StopAll();

private:
    // The process has no descriptor left for a connection waiting to be
    // accepted: take it with the spare and close it at once, so that the
    // listening socket is not readable for ever (the accept loop would spin),
    // and say so in the log now and then, not for every connection.
    void ShedOneConnection();
    // Whether one more connection of `uid` fits: the total, the share an
    // ordinary user may not take from administrators, and one user's share.
    std::optional<std::string> NoRoomFor(uint32_t uid, const std::string& user, bool administrator);

    const DaemonOptions& options_;
    DaemonLog& log_;
    serving::ServingHub& hub_;
    ListeningSocket& socket_;
    std::list<std::unique_ptr<Slot>> slots_;
    SpareDescriptor spare_;
    std::chrono::steady_clock::time_point lastShedLog_{};
    uint64_t shedSinceLog_ = 0;
};

std::string Describe(const Peer& peer)
{
    return "pid " + std::to_string(peer.info.pid) + " (" + EscapeForLog(peer.info.user) + ")";
}

void Server::ShedOneConnection()
{
    spare_.Release();
    int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        ++shedSinceLog_;
    }
    spare_.Take();
    auto now = std::chrono::steady_clock::now();
    if (now - lastShedLog_ >= kOutOfDescriptorsLogEvery) {
        log_.Line("out of file descriptors: " + std::to_string(shedSinceLog_) +
                      " connection(s) closed unserved since the last report",
                  LOG_ERR);
        lastShedLog_ = now;
        shedSinceLog_ = 0;
    }
}

std::optional<std::string> Server::NoRoomFor(uint32_t uid, const std::string& user, bool administrator)
{
    size_t ordinary = 0;
    size_t mine = 0;
    for (const auto& held : slots_) {
        ordinary += held->administrator ? 0 : 1;
        mine += held->uid == uid ? 1 : 0;
    }
    if (slots_.size() >= options_.maxConnections) {
        return "too many connections (" + std::to_string(slots_.size()) + ")";
    }
    const size_t forOrdinary = options_.maxConnections -
                               std::min(options_.maxConnections, options_.connectionsForAdministrators);
    if (!administrator && ordinary >= forOrdinary) {
        return "too many connections (" + std::to_string(ordinary) + " of ordinary users; the other " +
               std::to_string(options_.maxConnections - forOrdinary) + " are kept for administrators)";
    }
    if (mine >= options_.maxConnectionsPerUser) {
        return "too many connections for " + user + " (" + std::to_string(mine) + " of at most " +
               std::to_string(options_.maxConnectionsPerUser) + " per user); close some and try again";
    }
    return std::nullopt;
}

void Server::Accept()
{
    int fd = accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            ShedOneConnection();
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
            log_.Line(std::string("accept failed: ") + std::strerror(errno), LOG_ERR);
        }
        return;
    }
    timeval timeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    // Replies carry up to a whole transfer of read data.
    protocol::ReserveSendBuffer(fd, protocol::kMaxBody);

    std::optional<Peer> peer = ReadPeer(fd);
    auto refuse = [&](const std::string& why) {
        LogEntry entry;
        entry.priority = LOG_WARNING;
        entry.message = "connection refused: " + why;
        entry.status = "STATUS_ACCESS_DENIED";
        if (peer) {
            entry.uid = peer->info.uid;
            entry.pid = peer->info.pid;
        }
        log_.Write(entry);
        protocol::WriteFrame(fd, protocol::Encode(
                                     protocol::ErrorMessage{static_cast<uint32_t>(STATUS_ACCESS_DENIED), why}));
        close(fd);
    };
    if (!peer) {
        refuse("the peer's credentials cannot be read");
        return;
    }
    Reap(false);
    const uint32_t uid = peer->info.uid;
    auto identity = IdentityOf(*peer, options_.adminGroup);
    const bool administrator = identity->IsAdministrator();
    if (std::optional<std::string> why = NoRoomFor(uid, peer->info.user, administrator)) {
        refuse(*why);
        return;
    }
    std::string who = Describe(*peer) + (administrator ? ", administrator" : "");
    auto slot = std::make_unique<Slot>();
    slot->uid = uid;
    slot->administrator = administrator;
    slot->connection = std::make_unique<Connection>(fd, hub_, std::move(*peer), std::move(identity),
                                                    options_.idleTimeout,
                                                    [this, who, uid, pid = peer->info.pid](LogEntry entry) {
                                                        entry.message = who + ": " + entry.message;
                                                        entry.uid = uid;
                                                        entry.pid = pid;
                                                        log_.Write(entry);
                                                    });
    Slot* raw = slot.get();
    raw->thread = std::thread([raw] {
        raw->connection->Serve();
        // The served client goes now, so the client's handles close as soon as it
        // leaves, not when the slot is reaped.
        std::lock_guard lock(raw->mutex);
        raw->connection.reset();
        raw->done = true;
    });
    slots_.push_back(std::move(slot));
}

void Server::Reap(bool all)
{
    for (auto it = slots_.begin(); it != slots_.end();) {
        // The join also waits until the thread has released the slot's mutex, so erasing never
        // destroys a locked mutex. With `all` it waits for connections still running, which must
        // have been told to stop first.
        if (all || (*it)->done) {
            (*it)->thread.join();
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::StopAll()
{
    // All connections are told to stop before any is joined, so they wind down side by side. The
    // lock is dropped before Reap, since a thread needs it to finish. A null connection has
    // already ended by itself.
    for (auto& slot : slots_) {
        std::lock_guard lock(slot->mutex);
        if (slot->connection) {
            slot->connection->StopReading();
        }
    }
    Reap(true);
}

// Blocks the signals and leaves the same set in `set` for the signalfd; one left unblocked would
// take its default action and kill the process. SIGHUP is included, so it shuts the daemon down
// like the other two. Returns 0 or an error number, without setting errno.
int BlockedSignals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
    return pthread_sigmask(SIG_BLOCK, set, nullptr);
}

void SignalReady(int fd)
{
    if (fd < 0) {
        return;
    }
    // The array's terminating NUL is not sent: 7 bytes less 1 leaves the 6 of "ready\n".
    const char text[] = "ready\n";
    ssize_t ignored = write(fd, text, sizeof(text) - 1);
    (void)ignored;
    close(fd);
}

}  // namespace

int RunDaemon(const DaemonOptions& options, std::ostream& out)
{
    DaemonLog log(out);
    signal(SIGPIPE, SIG_IGN);
    const unsigned long descriptors = RaiseDescriptorLimit();
    sigset_t signals;
    if (BlockedSignals(&signals) != 0) {
        log.Line("cannot block the termination signals", LOG_ERR);
        return 1;
    }
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        log.Line(std::string("cannot watch for signals: ") + std::strerror(errno), LOG_ERR);
        return 1;
    }

    std::unique_ptr<ListeningSocket> socket;
    try {
        socket = ListeningSocket::FromSystemd();
        if (!socket) {
            socket = std::make_unique<ListeningSocket>(options.socketPath, geteuid() == 0);
        }
    } catch (const ListenError& error) {
        // The socket cannot be had (another daemon serves it, or the path is
        // not one to listen on): a refusal, not a fault of the daemon.
        log.Line(error.what(), LOG_ERR);
        close(signalFd);
        return ui::kExitRefused;
    }

    backend::InProcessHost host(options.clockSpeedup, options.writebackCache);
    if (!host.DriverLoaded()) {
        log.Line("the driver did not load: " + host::client::FormatStatus(host.LoadStatus()), LOG_ERR);
        close(signalFd);
        return 1;
    }
    log.Line("listening on " + EscapeForLog(socket->path()) + (geteuid() == 0 ? " (all users)" : " (this user only)") +
             (socket->path() == options.socketPath ? "" : ", the socket systemd passed") + "; up to " +
             std::to_string(descriptors) + " file descriptors");
    SignalReady(options.readyFd);

    host.hub().limits = options.limits;
    Server server(options, log, host.hub(), *socket);
    // Set once a stop was asked for while open disks had supervisors: they
    // close their file systems through this daemon, which serves on until
    // they have gone, the stop time has passed, or a second signal comes.
    std::optional<std::chrono::steady_clock::time_point> openDisksDeadline;
    std::vector<AskedSupervisor> asked;
    for (;;) {
        if (openDisksDeadline) {
            asked = StillRunning(asked);
            if (asked.empty()) {
                log.Line("the open disks have closed");
                break;
            }
            if (std::chrono::steady_clock::now() >= *openDisksDeadline) {
                std::string names;
                for (const AskedSupervisor& supervisor : asked) {
                    names += (names.empty() ? "" : ", ") + supervisor.description;
                }
                log.Line("open disks still in use after " + std::to_string(kOpenDisksStopTime.count()) +
                         " s, going on without them: " + names + " (their holders are in the journal)");
                break;
            }
        }
        pollfd watched[2] = {{socket->fd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(watched, 2, openDisksDeadline ? 100 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log.Line(std::string("poll failed: ") + std::strerror(errno), LOG_ERR);
            break;
        }
        if (watched[1].revents & POLLIN) {
            signalfd_siginfo info{};
            ssize_t got = read(signalFd, &info, sizeof(info));
            if (got == static_cast<ssize_t>(sizeof(info))) {
                log.Line(std::string("received ") + strsignal(static_cast<int>(info.ssi_signo)) + "; shutting down");
            }
            if (openDisksDeadline) {
                break;  // a second signal: no more waiting
            }
            asked = AskOpenDisksToClose(host.hub(), log);
            if (asked.empty()) {
                break;
            }
            openDisksDeadline = std::chrono::steady_clock::now() + kOpenDisksStopTime;
            continue;
        }
        if (watched[0].revents & POLLIN) {
            server.Accept();
        }
    }

    // No new clients; the present ones finish their request and go.
    socket.reset();
    server.StopAll();

    int status = 0;
    for (const SweepOutcome& outcome : UnmountEverything(host.hub())) {
        std::string what = outcome.mountPoint + (outcome.image.empty() ? "" : " (" + outcome.image + ")");
        if (NT_SUCCESS(outcome.status)) {
            log.Line("unmounted " + what);
        } else {
            log.Line("could not unmount " + what + ": " + host::client::FormatStatus(outcome.status), LOG_ERR);
            status = 1;
        }
    }
    close(signalFd);
    log.Line("stopped");
    return status;
}

}  // namespace marovel::daemon
