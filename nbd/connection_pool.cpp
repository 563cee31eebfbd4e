#include "nbd/connection_pool.h"

#include "io.h"

namespace marovel::nbd {

NTSTATUS ConnectToDisk(const std::string& socket, const std::u16string& devicePath, ACCESS_MASK access,
                       DiskConnection* connection)
{
    auto client = std::make_unique<backend::DaemonBackend>(socket);
    backend::Handle handle = 0;
    // Other connections of the export hold the disk too: share both ways.
    NTSTATUS status = client->Open(devicePath, access, &handle, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    connection->client = std::move(client);
    connection->handle = handle;
    return STATUS_SUCCESS;
}

ConnectionPool::ConnectionPool(std::string socket, std::u16string devicePath, ACCESS_MASK access, size_t size)
    : socket_(std::move(socket)), devicePath_(std::move(devicePath)), access_(access), size_(size)
{
}

ConnectionPool::~ConnectionPool()
{
    // Closing a connection closes its handle in the daemon too, but only
    // once the daemon has noticed; closing the handles first means the disk
    // is no longer held when the export has ended, so an unmount right
    // after it is not refused as busy.
    for (std::unique_ptr<DiskConnection>& connection : idle_) {
        try {
            connection->client->Close(connection->handle);
        } catch (const backend::TransportError&) {
            // The daemon has gone, and the handle with it.
        }
    }
    idle_.clear();
}

ConnectionPool::Lease::Lease(ConnectionPool& pool, std::unique_ptr<DiskConnection> connection)
    : pool_(pool), connection_(std::move(connection))
{
}

ConnectionPool::Lease::~Lease()
{
    pool_.Return(std::move(connection_), broken_);
}

NTSTATUS ConnectionPool::Acquire(std::unique_ptr<Lease>* lease)
{
    {
        std::unique_lock guard(mutex_);
        idleAvailable_.wait(guard, [&] { return !idle_.empty() || existing_ < size_ || lost_; });
        if (!idle_.empty()) {
            std::unique_ptr<DiskConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            *lease = std::make_unique<Lease>(*this, std::move(connection));
            return STATUS_SUCCESS;
        }
        if (lost_) {
            throw backend::TransportError(
                "the connection to the daemon broke earlier, and the export does not connect again: a daemon "
                "started since would serve whatever disk has the name now");
        }
        ++existing_;
    }
    return Connect(lease);
}

bool ConnectionPool::TryAcquire(std::unique_ptr<Lease>* lease, NTSTATUS* status)
{
    {
        std::lock_guard guard(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<DiskConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            *lease = std::make_unique<Lease>(*this, std::move(connection));
            *status = STATUS_SUCCESS;
            return true;
        }
        if (lost_ || existing_ >= size_) {
            return false;
        }
        ++existing_;
    }
    *status = Connect(lease);
    return true;
}

NTSTATUS ConnectionPool::Connect(std::unique_ptr<Lease>* lease)
{
    // Connecting happens outside the lock, so requests on idle connections
    // are not held up by a slow connect.
    auto connection = std::make_unique<DiskConnection>();
    NTSTATUS status;
    try {
        status = ConnectToDisk(socket_, devicePath_, access_, connection.get());
    } catch (...) {
        Return(nullptr, true);
        throw;
    }
    if (!NT_SUCCESS(status)) {
        Return(nullptr, true);
        return status;
    }
    *lease = std::make_unique<Lease>(*this, std::move(connection));
    return STATUS_SUCCESS;
}

NTSTATUS ConnectionPool::Fill()
{
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (lost_ || existing_ >= size_) {
                // Full, or a connection broke: none is made after that.
                return STATUS_SUCCESS;
            }
            ++existing_;
        }
        std::unique_ptr<Lease> lease;
        NTSTATUS status = STATUS_SUCCESS;
        try {
            status = Connect(&lease);
        } catch (...) {
            StopConnecting();
            throw;
        }
        if (!NT_SUCCESS(status)) {
            StopConnecting();
            return status;
        }
        // The lease's end puts the new connection among the idle ones.
    }
}

void ConnectionPool::StopConnecting()
{
    // The daemon that was probed may have gone: a later attempt (another NBD
    // client's open) could reach a new daemon on the same socket, with
    // another disk under the same name. The pool serves on with what it has.
    {
        std::lock_guard guard(mutex_);
        lost_ = true;
    }
    idleAvailable_.notify_all();
}

void ConnectionPool::Return(std::unique_ptr<DiskConnection> connection, bool broken)
{
    const bool lost = broken && connection != nullptr;
    {
        std::lock_guard guard(mutex_);
        lost_ = lost_ || lost;
        if (broken || connection == nullptr) {
            --existing_;
        } else {
            idle_.push_back(std::move(connection));
        }
    }
    if (lost) {
        // Every waiter is told at once: none gets a connection now.
        idleAvailable_.notify_all();
    } else {
        idleAvailable_.notify_one();
    }
    // A broken connection is closed here, outside the lock.
}

}  // namespace marovel::nbd
