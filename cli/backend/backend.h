// The one client interface every subcommand works through: open a device
// path, send device-control requests, read, write, close, and ask what is
// mounted and who holds a disk. Two implementations: in-process (a host in
// this process; the demo and the tests) and remote (the daemon's socket).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/protocol/messages.h"
#include "io.h"  // the access rights and control codes a client passes
#include "nt_base.h"

namespace marovel::backend {

using Handle = uint64_t;

// The client cannot reach its host at all (no daemon, a broken
// connection, a daemon that speaks another protocol).
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, Handle* handle, ULONG shareAccess = 3) = 0;
    virtual NTSTATUS DeviceIoControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                     ULONG outputLength, ULONG_PTR* information) = 0;
    // A mount request (IOCTL_MAROVEL_MOUNT_DRIVE or IOCTL_MAROVEL_MOUNT_VOLUME)
    // whose image the host caches in `cacheMode`, its key given as
    // `keySource` says (what the listing shows); Default and Unknown, as
    // DeviceIoControl sends them, are the host's default (the daemon's
    // --cache) and the host's look at the image.
    virtual NTSTATUS MountControl(Handle handle, ULONG code, const void* input, ULONG inputLength, void* output,
                                  ULONG outputLength, ULONG_PTR* information, protocol::CacheMode cacheMode,
                                  protocol::KeySource keySource) = 0;
    virtual NTSTATUS Read(Handle handle, uint64_t offset, void* buffer, ULONG length, ULONG_PTR* information) = 0;
    virtual NTSTATUS Write(Handle handle, uint64_t offset, const void* buffer, ULONG length,
                           ULONG_PTR* information) = 0;
    // A read or a write in two halves, so that a caller can have the next
    // transfer under way while it deals with the last one's data (marovel
    // read writes out one chunk while the next is read; marovel write reads
    // the next chunk of its input while the last is written): Start asks for
    // it, Finish waits for it and gives what Read or Write would. At most
    // one is started and not finished; its buffer stays the caller's until
    // then. Any other call in between finishes it first and drops what it
    // gave (a write's status; a read's data need not reach its buffer); a
    // Finish with no transfer of its kind started is a logic error. Here the
    // transfer happens at its start, in the order of the calls, and its
    // outcome waits for the Finish.
    virtual void StartRead(Handle handle, uint64_t offset, void* buffer, ULONG length);
    virtual void StartWrite(Handle handle, uint64_t offset, const void* buffer, ULONG length);
    virtual NTSTATUS FinishRead(ULONG_PTR* information);
    virtual NTSTATUS FinishWrite(ULONG_PTR* information);
    virtual NTSTATUS Close(Handle handle) = 0;
    // Makes what was written through a disk handle durable in the image.
    virtual NTSTATUS Flush(Handle handle) = 0;

    virtual std::vector<protocol::MountRecord> ListMounts() = 0;
    // Who holds handles on the disk behind `path` (a mount point name or a
    // device path).
    virtual std::vector<protocol::Holder> Holders(std::u16string_view path) = 0;

    // The most one Read or Write moves.
    virtual uint32_t MaxTransfer() const = 0;
    // "the daemon at /run/marovel/marovel.sock", for messages.
    virtual std::string Describe() const = 0;

protected:
    enum class Transfer { None, Read, Write };
    struct Outcome {
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
    };
    // The transfer started and not yet finished.
    struct Started {
        Transfer kind = Transfer::None;
        // Where a read's data goes, and the most it may bring.
        void* readInto = nullptr;
        ULONG length = 0;
        // Known at the start (done here, or refused before it was asked
        // for); otherwise it is still to come from the host.
        std::optional<Outcome> outcome;
        // Whether its request went out, for the words of a failure.
        bool sent = false;
    };
    static Started Begun(Transfer kind, void* readInto, ULONG length);
    // The started transfer, which must be of `kind`; none is started after.
    Started TakeStarted(Transfer kind);
    // Finishes a started transfer nobody finished and drops what it gave (a
    // read's data lands in scratch memory, not the caller's buffer).
    void SetAsideStarted();
    // What Read or Write gives for a known outcome.
    static NTSTATUS Report(const Outcome& outcome, ULONG_PTR* information);

    Started started_;
};

// Closes a handle when the scope ends.
class ScopedHandle {
public:
    ScopedHandle(Backend& client, Handle handle) : client_(client), handle_(handle) {}
    ~ScopedHandle()
    {
        if (handle_ != 0) {
            try {
                client_.Close(handle_);
            } catch (const TransportError&) {
                // The connection is gone; the daemon closed the handle with it.
            }
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    Handle get() const { return handle_; }

private:
    Backend& client_;
    Handle handle_;
};

}  // namespace marovel::backend
