/*
 * Carries byte-range reads, writes and flushes to a disk behind the daemon, which takes whole
 * blocks. Probe comes first and builds the object; StartServing then creates the pool that the
 * request methods dereference without a check. Read and Write cut a range into whole blocks and
 * partial edges, and pass them through ReadBlocks and WriteBlocks to InPieces, which spreads the
 * pieces over leased connections. Flush takes a single lease through OnConnection. A
 * TransportError is turned into an Outcome with text in `transport`, and ReportFailure later uses
 * that text to tell a lost daemon from a refused request.
 */
#include "nbd/disk_export.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "disk_ioctl.h"
#include "host/client/text.h"
#include "nbd/status_errno.h"

namespace marovel::nbd {
namespace {

// Rounds down to a block boundary: 10000 gives 8192, and 8192 stays 8192.
uint64_t AlignDown(uint64_t value)
{
    return value - value % kBlockSize;
}

// Leaves `transport` empty, which is how callers know that the daemon answered and the status is
// its own.
Outcome Status(NTSTATUS status)
{
    return Outcome{status, {}};
}

}  // namespace

// `*exported` is assigned only after every query has succeeded, so on failure the caller's pointer
// is untouched and the candidate is destroyed here. Exceptions other than TransportError pass
// through to the caller.
Outcome DiskExport::Probe(const ExportSettings& settings, std::unique_ptr<DiskExport>* exported)
{
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<DiskExport> candidate(new DiskExport(settings));
    DiskConnection probe;
    try {
        NTSTATUS status = ConnectToDisk(settings.socket, settings.devicePath, GENERIC_READ, &probe);
        if (!NT_SUCCESS(status)) {
            return Status(status);
        }
        GET_LENGTH_INFORMATION length{};
        ULONG_PTR information = 0;
        status = probe.client->DeviceIoControl(probe.handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                               sizeof(length), &information);
        if (!NT_SUCCESS(status)) {
            return Status(status);
        }
        // A short reply would leave part of `length` at its initial zero, and a negative length
        // would become a huge size in the unsigned cast below.
        if (information < sizeof(length) || length.Length.QuadPart < 0) {
            return Status(STATUS_INVALID_DEVICE_STATE);
        }
        status = probe.client->DeviceIoControl(probe.handle, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0,
                                               &information);
        // Write protection is a valid answer to this query, not a failure: it only leaves the disk
        // marked as not writable.
        if (status != STATUS_SUCCESS && status != STATUS_MEDIA_WRITE_PROTECTED) {
            return Status(status);
        }
        candidate->diskWritable_ = status == STATUS_SUCCESS;
        // NBD clients work in whole minimum blocks: a last partial block of
        // the disk is left out of the export rather than half served.
        candidate->size_ = AlignDown(static_cast<uint64_t>(length.Length.QuadPart));
        // Rounded down so that cutting a request at the limit still gives whole blocks: a limit of
        // 1000000 becomes 999424, which is 244 blocks.
        candidate->maxTransfer_ = static_cast<uint32_t>(AlignDown(probe.client->MaxTransfer()));
        probe.client->Close(probe.handle);
    } catch (const backend::TransportError& error) {
        return Outcome{STATUS_DEVICE_NOT_READY, error.what()};
    }
    *exported = std::move(candidate);
    return Status(STATUS_SUCCESS);
}

void DiskExport::StartServing(bool readOnly)
{
    // Parallel first calls must not create two pools. The other methods read pool_ without this
    // lock, so they may run only after a StartServing call has returned.
    std::lock_guard guard(startLock_);
    if (pool_) {
        return;
    }
    // Read access is asked for even on a writable export, because MergeBlock reads a block before
    // it writes it back.
    ACCESS_MASK access = diskWritable_ && !readOnly ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    pool_ = std::make_unique<ConnectionPool>(settings_.socket, settings_.devicePath, access, settings_.connections);
}

// Needs the pool from StartServing. A refused connection comes back as a plain status, a lost
// daemon as an outcome with transport text.
Outcome DiskExport::ConnectAll()
{
    try {
        return Status(pool_->Fill());
    } catch (const backend::TransportError& error) {
        return Outcome{STATUS_DEVICE_NOT_READY, error.what()};
    }
}

// False until StartServing has run; afterwards it reflects the access the pool was created with,
// not the readOnly argument of a later call.
bool DiskExport::writable() const
{
    return pool_ && (pool_->access() & GENERIC_WRITE) != 0;
}

template <typename Call>
Outcome DiskExport::OnConnection(Call call)
{
    // Declared outside the try block so that the handler can still mark the connection broken. It
    // is null there when Acquire itself threw.
    std::unique_ptr<ConnectionPool::Lease> lease;
    try {
        NTSTATUS status = pool_->Acquire(&lease);
        if (!NT_SUCCESS(status)) {
            return Status(status);
        }
        return Status(call(lease->client(), lease->handle()));
    } catch (const backend::TransportError& error) {
        if (lease) {
            lease->MarkBroken();
        }
        return Outcome{STATUS_DEVICE_NOT_READY, error.what()};
    }
}

// Piece k goes out on its own connection before piece k-1's reply is
// taken, so that the daemon sends piece k-1 and this process receives it
// while the driver works on piece k. The replies are taken in order, all of
// them: every connection is left with nothing outstanding, and a write's
// reply comes only after all its pieces are on the disk, so a flush after it
// covers them all. The first piece in order that failed decides the outcome.
template <typename Start, typename Finish>
Outcome DiskExport::InPieces(uint64_t offset, uint32_t length, uint32_t pieceSize, Start start, Finish finish)
{
    // One started request whose reply is still due. The length is kept to check the byte count in
    // that reply.
    struct Piece {
        std::unique_ptr<ConnectionPool::Lease> lease;
        uint32_t length;
    };
    // Oldest piece at the front, in order of offset.
    std::deque<Piece> flight;
    Outcome failed;
    bool hasFailed = false;
    // Keeps the first failure reported and drops later ones, so callers must report in piece
    // order.
    auto fail = [&](Outcome outcome) {
        if (!hasFailed) {
            failed = std::move(outcome);
            hasFailed = true;
        }
    };
    // Takes the oldest piece's reply; returns its connection for the next
    // piece, or null when it broke.
    auto finishOldest = [&]() {
        Piece piece = std::move(flight.front());
        flight.pop_front();
        try {
            ULONG_PTR information = 0;
            NTSTATUS status = finish(piece.lease->client(), &information);
            // A disk moves whole blocks inside it in full.
            if (NT_SUCCESS(status) && information != piece.length) {
                status = STATUS_IO_DEVICE_ERROR;
            }
            // A refused piece still had its reply taken, so its connection stays usable and is
            // returned. Only a TransportError costs the connection.
            if (!NT_SUCCESS(status)) {
                fail(Status(status));
            }
        } catch (const backend::TransportError& error) {
            piece.lease->MarkBroken();
            piece.lease.reset();
            fail(Outcome{STATUS_DEVICE_NOT_READY, error.what()});
        }
        // The explicit move is required: a member of a local object is not moved implicitly, and a
        // unique_ptr cannot be copied.
        return std::move(piece.lease);
    };
    auto drain = [&] {
        while (!flight.empty()) {
            finishOldest();
        }
    };
    // With 512 KiB pieces, a 1.25 MiB read starts pieces of 524288, 524288 and 262144 bytes at
    // `done` 0, 524288 and 1048576. A zero length skips the loop and succeeds without touching the
    // pool.
    for (uint32_t done = 0; done < length && !hasFailed;) {
        const uint32_t piece = std::min(length - done, pieceSize);
        std::unique_ptr<ConnectionPool::Lease> lease;
        try {
            NTSTATUS status = STATUS_SUCCESS;
            // Only the first connection may wait for another request's: one
            // more is taken when one is free, else the oldest piece's is
            // reused once its reply is in.
            if (flight.empty()) {
                status = pool_->Acquire(&lease);
            } else if (!pool_->TryAcquire(&lease, &status)) {
                lease = finishOldest();
            }
            if (!NT_SUCCESS(status)) {
                // The pieces before this one come first.
                drain();
                fail(Status(status));
            }
            // finishOldest may have recorded a failure and returned a null lease, so this check
            // must stay ahead of the dereference in start.
            if (hasFailed) {
                break;
            }
            start(lease->client(), lease->handle(), offset + done, done, piece);
        } catch (const backend::TransportError& error) {
            if (lease) {
                lease->MarkBroken();
            }
            // The drain comes before fail so that an earlier piece's failure, found while
            // draining, takes precedence over this one.
            Outcome lost{STATUS_DEVICE_NOT_READY, error.what()};
            drain();
            fail(std::move(lost));
            break;
        }
        flight.push_back(Piece{std::move(lease), piece});
        done += piece;
    }
    // Must run before the result is read, since the last replies can still fail. It also means no
    // piece is using the caller's buffer once this returns.
    drain();
    return hasFailed ? failed : Status(STATUS_SUCCESS);
}

// The buffer must hold `length` bytes; each piece lands at its own distance `done` from the start,
// so pieces need no copying afterwards.
Outcome DiskExport::ReadBlocks(uint64_t offset, uint32_t length, uint8_t* buffer)
{
    return InPieces(
        offset, length, std::min(kReadPiece, maxTransfer_),
        [buffer](backend::DaemonBackend& client, backend::Handle handle, uint64_t at, uint32_t done, uint32_t piece) {
            client.StartRead(handle, at, buffer + done, piece);
        },
        [](backend::DaemonBackend& client, ULONG_PTR* information) { return client.FinishRead(information); });
}

// A write within the transfer limit is a single piece. When a longer one fails, other pieces may
// already be on the disk.
Outcome DiskExport::WriteBlocks(uint64_t offset, uint32_t length, const uint8_t* buffer)
{
    return InPieces(
        offset, length, maxTransfer_,
        [buffer](backend::DaemonBackend& client, backend::Handle handle, uint64_t at, uint32_t done, uint32_t piece) {
            client.StartWrite(handle, at, buffer + done, piece);
        },
        [](backend::DaemonBackend& client, ULONG_PTR* information) { return client.FinishWrite(information); });
}

Outcome DiskExport::Read(uint64_t offset, uint32_t length, void* buffer)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    if (offset % kBlockSize == 0 && length % kBlockSize == 0) {
        return ReadBlocks(offset, length, out);
    }
    // The covering blocks, then the bytes asked for.
    const uint64_t first = AlignDown(offset);
    // For offset 5000 and length 6000, first is 4096 and end is 12288. If the limit allows it, one
    // pass reads 8192 bytes and copies 6000 of them, starting 904 bytes into the blocks.
    const uint64_t end = AlignDown(offset + length + kBlockSize - 1);
    for (uint64_t at = first; at < end;) {
        const uint64_t span = std::min<uint64_t>(end - at, maxTransfer_);
        // A separate buffer keeps the surrounding bytes out of the caller's, which has room only
        // for the range asked for. Its size is capped by the transfer limit.
        std::vector<uint8_t> blocks(span);
        Outcome outcome = ReadBlocks(at, static_cast<uint32_t>(span), blocks.data());
        if (!outcome.ok()) {
            return outcome;
        }
        // Clips the span to the request: only the first span can start before offset, and only the
        // last can end past it.
        const uint64_t from = std::max(at, offset);
        const uint64_t to = std::min(at + span, offset + length);
        std::memcpy(out + (from - offset), blocks.data() + (from - at), to - from);
        at += span;
    }
    return Status(STATUS_SUCCESS);
}

// The caller must hold writeLock_ exclusively, and within + length must not exceed kBlockSize. If
// the read fails, nothing is written.
Outcome DiskExport::MergeBlock(uint64_t blockOffset, uint32_t within, uint32_t length, const uint8_t* bytes)
{
    std::vector<uint8_t> block(kBlockSize);
    Outcome outcome = ReadBlocks(blockOffset, kBlockSize, block.data());
    if (!outcome.ok()) {
        return outcome;
    }
    std::memcpy(block.data() + within, bytes, length);
    return WriteBlocks(blockOffset, kBlockSize, block.data());
}

Outcome DiskExport::Write(uint64_t offset, uint32_t length, const void* buffer)
{
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    if (offset % kBlockSize == 0 && length % kBlockSize == 0) {
        // Whole-block writes may run beside each other, but wait while a merge holds the lock
        // exclusively.
        std::shared_lock guard(writeLock_);
        return WriteBlocks(offset, length, in);
    }
    // Another write between this one's read and write-back of a shared
    // block would be lost: none runs until the merge is done.
    std::unique_lock guard(writeLock_);
    const uint64_t end = offset + length;
    const uint64_t headBlock = AlignDown(offset);
    const uint32_t headWithin = static_cast<uint32_t>(offset - headBlock);
    // A range inside one block needs a single merge. Without this case, 100 bytes at offset 5000
    // would be given a head of 3192 bytes, past the end of the input.
    if (end <= headBlock + kBlockSize) {
        return MergeBlock(headBlock, headWithin, length, in);
    }
    uint64_t at = offset;
    if (headWithin != 0) {
        const uint32_t headLength = kBlockSize - headWithin;
        Outcome outcome = MergeBlock(headBlock, headWithin, headLength, in);
        if (!outcome.ok()) {
            return outcome;
        }
        at += headLength;
    }
    // For offset 5000 and length 10000, the head merge takes 3192 bytes, the middle writes 4096
    // bytes at 8192, and the tail merges 2712 bytes at 12288. The middle is empty when the range
    // only crosses one boundary, as with 4000 bytes at 5000.
    const uint64_t middleEnd = AlignDown(end);
    if (middleEnd > at) {
        Outcome outcome = WriteBlocks(at, static_cast<uint32_t>(middleEnd - at), in + (at - offset));
        if (!outcome.ok()) {
            // The head may already be on the disk by now: a failed write is not rolled back.
            return outcome;
        }
        at = middleEnd;
    }
    if (at < end) {
        return MergeBlock(at, 0, static_cast<uint32_t>(end - at), in + (at - offset));
    }
    return Status(STATUS_SUCCESS);
}

// Takes no writeLock_, so it can run beside writes still in progress.
Outcome DiskExport::Flush()
{
    return OnConnection([](backend::DaemonBackend& client, backend::Handle handle) { return client.Flush(handle); });
}

DiskExport::FailureReport DiskExport::ReportFailure(const char* what, uint64_t offset, uint64_t length,
                                                    const Outcome& outcome)
{
    const unsigned long long at = offset;
    const unsigned long long bytes = length;
    // The text decides, not the status, since the disk could also answer STATUS_DEVICE_NOT_READY
    // itself.
    if (!outcome.transport.empty()) {
        FailureReport report{"", EIO};
        // exchange returns the old value, so of several threads failing at once exactly one sees
        // false and writes the line.
        if (!lostTold_.exchange(true)) {
            report.line = std::string(what) + " of " + std::to_string(bytes) + " bytes at " + std::to_string(at) +
                          " failed: " + outcome.transport + " (later requests fail the same way, unlogged)";
        }
        return report;
    }
    // Refused requests are each given a line, unlike those of a lost daemon.
    return {std::string(what) + " of " + std::to_string(bytes) + " bytes at " + std::to_string(at) + " on " +
                settings_.display + " failed: " + host::client::FormatStatus(outcome.status),
            ErrnoForStatus(outcome.status)};
}

}  // namespace marovel::nbd
