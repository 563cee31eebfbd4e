// One mounted Marovel disk served over NBD: its size and writability as the
// disk answers its standard queries, and reads, writes and flushes carried to
// the daemon over a pool of connections. NBD requests of any offset and
// length are served: the disk takes whole 4096-byte blocks, so a write that
// does not cover whole blocks reads its first and last blocks, merges, and
// writes them back, under the export's lock so that no other write to the
// disk comes between the read and the write-back. Reads go in pieces
// (kReadPiece) on several connections at once, and requests larger than the
// daemon's transfer limit go in pieces too. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "nbd/connection_pool.h"

namespace marovel::nbd {

constexpr uint32_t kBlockSize = 4096;
// A read goes to the daemon in pieces of this size, several in flight, so
// that one piece's reply crosses the socket while the driver reads the
// next. Measured at depth 1 with 1 MiB reads of an encrypted disk: 512 KiB
// pieces +3% against whole 1 MiB requests, 256 KiB pieces -13% (each
// piece is a request of the driver's, with its fixed cost). A write goes
// whole: its pieces measured no gain.
constexpr uint32_t kReadPiece = 512 * 1024;

struct ExportSettings {
    std::string socket;         // the daemon's socket
    std::u16string devicePath;  // \\.\E:, \??\MarovelDisk_data, \Device\MarovelDiskVolume0
    std::string display;        // the target as the user gave it, for messages
    size_t connections = 4;
};

// A request's outcome: the platform's status, or a lost daemon (status
// STATUS_DEVICE_NOT_READY and `transport` saying what happened).
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::string transport;
    bool ok() const { return NT_SUCCESS(status); }
};

class DiskExport {
public:
    // Reaches the disk once, for reading, to learn its size, whether it is
    // writable and the daemon's transfer limit. A failure says why in
    // outcome; nothing stays open.
    static Outcome Probe(const ExportSettings& settings, std::unique_ptr<DiskExport>* exported);

    // The export serves every NBD connection through one pool, opened on the
    // first connection with write access only when the disk is writable and
    // the export is not read-only. Later calls keep the first choice.
    void StartServing(bool readOnly);
    // After StartServing: makes every connection of the pool now, so that
    // none is made later (ConnectionPool::Fill).
    Outcome ConnectAll();

    uint64_t size() const { return size_; }
    bool diskWritable() const { return diskWritable_; }
    // Writes reach the disk: a writable disk, a writable export.
    bool writable() const;
    uint32_t maxTransfer() const { return maxTransfer_; }
    const ExportSettings& settings() const { return settings_; }

    Outcome Read(uint64_t offset, uint32_t length, void* buffer);
    Outcome Write(uint64_t offset, uint32_t length, const void* buffer);
    Outcome Flush();

    // Why a request failed, for the server's log, and the errno its client
    // is answered with. A lost daemon fails every request after it: only
    // the first of those gets a line, the later ones an empty one.
    struct FailureReport {
        std::string line;
        int error = 0;
    };
    FailureReport ReportFailure(const char* what, uint64_t offset, uint64_t length, const Outcome& outcome);

private:
    explicit DiskExport(ExportSettings settings) : settings_(std::move(settings)) {}

    // Whole blocks only, in pieces of at most the transfer limit.
    Outcome ReadBlocks(uint64_t offset, uint32_t length, uint8_t* buffer);
    Outcome WriteBlocks(uint64_t offset, uint32_t length, const uint8_t* buffer);
    // Starts each piece of at most pieceSize on a connection of the pool
    // and finishes them in order, several in flight.
    template <typename Start, typename Finish>
    Outcome InPieces(uint64_t offset, uint32_t length, uint32_t pieceSize, Start start, Finish finish);
    Outcome MergeBlock(uint64_t blockOffset, uint32_t within, uint32_t length, const uint8_t* bytes);
    // Runs one request on a leased connection; a broken connection becomes
    // an outcome and is not reused.
    template <typename Call>
    Outcome OnConnection(Call call);

    const ExportSettings settings_;
    uint64_t size_ = 0;
    bool diskWritable_ = false;
    uint32_t maxTransfer_ = kBlockSize;
    std::mutex startLock_;
    std::unique_ptr<ConnectionPool> pool_;
    // Shared by whole-block writes, exclusive for a read-modify-write.
    std::shared_mutex writeLock_;
    std::atomic<bool> lostTold_{false};
};

}  // namespace marovel::nbd
