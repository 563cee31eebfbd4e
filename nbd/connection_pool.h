// The export's connections to the daemon. Each connection carries one
// request at a time (the daemon's protocol is strictly request then reply),
// so requests in flight take a connection each: a small pool, grown on
// demand up to its size or made whole at once (Fill, as the plugin and the
// open's disk file do), lets several NBD requests reach the daemon at once
// while the driver serialises each disk's requests itself. Every connection
// holds its own handle on the disk, opened with the export's access and the
// identity of the process running the export (the daemon takes it from the
// socket's peer credentials). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/backend/daemon_backend.h"

namespace marovel::nbd {

struct DiskConnection {
    std::unique_ptr<backend::DaemonBackend> client;
    backend::Handle handle = 0;
};

// Connects, shakes hands and opens the disk. Throws backend::TransportError
// when the daemon cannot be reached; a refused open is its status, with
// *connection left empty.
NTSTATUS ConnectToDisk(const std::string& socket, const std::u16string& devicePath, ACCESS_MASK access,
                       DiskConnection* connection);

class ConnectionPool {
public:
    ConnectionPool(std::string socket, std::u16string devicePath, ACCESS_MASK access, size_t size);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // One connection, the caller's alone until the lease ends. A lease whose
    // connection broke (a TransportError) is marked so and is not returned
    // to the pool, and the pool makes no new connection after it: a broken
    // connection means the daemon that served the disk has gone, and a
    // daemon started since on the same socket may have another disk under
    // the same name, which must never get this export's writes.
    class Lease {
    public:
        Lease(ConnectionPool& pool, std::unique_ptr<DiskConnection> connection);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        backend::DaemonBackend& client() { return *connection_->client; }
        backend::Handle handle() const { return connection_->handle; }
        void MarkBroken() { broken_ = true; }

    private:
        ConnectionPool& pool_;
        std::unique_ptr<DiskConnection> connection_;
        bool broken_ = false;
    };

    // Waits for an idle connection or makes a new one while fewer than the
    // pool's size exist. Throws TransportError when a new one cannot be
    // made, or may not be (a connection broke earlier); returns the open's
    // status through *status (success: *lease set).
    NTSTATUS Acquire(std::unique_ptr<Lease>* lease);
    // As Acquire, but never waits for another request's connection: false
    // (nothing leased) when none is idle and the pool is at its size. A
    // request that already holds a lease takes more only this way, so
    // requests that each hold some never wait on one another.
    bool TryAcquire(std::unique_ptr<Lease>* lease, NTSTATUS* status);

    // Makes every connection the pool may hold now. The pool makes none
    // after it (it is full, and a connection that breaks is not replaced),
    // so none can reach a daemon started after this call. Throws
    // TransportError when the daemon cannot be reached; a refused open is
    // its status. Connections made before a failure stay in the pool, and
    // none is made after it, by a later Fill or Acquire either.
    NTSTATUS Fill();

    ACCESS_MASK access() const { return access_; }

private:
    // Makes a connection for a slot counted in existing_ already.
    NTSTATUS Connect(std::unique_ptr<Lease>* lease);
    // No connection is made from now on (as after a broken one).
    void StopConnecting();
    void Return(std::unique_ptr<DiskConnection> connection, bool broken);

    const std::string socket_;
    const std::u16string devicePath_;
    const ACCESS_MASK access_;
    const size_t size_;
    std::mutex mutex_;
    std::condition_variable idleAvailable_;
    std::vector<std::unique_ptr<DiskConnection>> idle_;
    size_t existing_ = 0;  // idle and leased, and ones being made
    bool lost_ = false;    // a leased connection broke, or Fill failed: no new ones
};

}  // namespace marovel::nbd
