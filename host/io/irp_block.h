// IRP memory. Every IRP is one block: the host's bookkeeping, the IRP, then its
// stack locations. The bookkeeping says who frees the IRP (the I/O manager at
// completion, the thread that issued it, or the driver that allocated it), holds
// the system buffer and the MDL of the request, and where buffered output goes
// back to.
//
// The synchronous requests the I/O manager issues itself (reads, writes,
// controls, creates) take their IRP from a small per-thread cache, so the read
// and write path allocates nothing per call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host/ke/spin_wait.h"
#include "io.h"

namespace host::io {

enum class IrpOwner : std::uint8_t {
    IoManager,  // freed when it completes (IoBuildDeviceIoControlRequest)
    Issuer,     // kept by the thread that issued it and waits for it
    Driver,     // freed by the driver with IoFreeIrp (IoAllocateIrp)
};

// Lets the issuing thread wait for an IRP's final completion, which may come
// from any thread. Most drivers complete inline, on the issuing thread inside
// its call of the driver: that completion only sets a flag the issuer reads
// when the call returns. A completion from another thread publishes it in one
// atomic exchange, the completer's last touch of the IRP's memory; the
// issuer spins a little (host/ke/spin_wait.h) before it sleeps on the word,
// and only a sleeping issuer costs the completer a wake-up call. An IRP that
// a sequential queue holds behind another request is a whole request or more
// away from its completion: its issuer spins politely, yielding the
// processor after every check. At depth (several connections' requests on
// one disk) such spinners would otherwise take the processors the threads
// feeding the queue need, while sleeping would put a wake-up call on the
// completer, between one request and the next.
class CompletionSignal {
public:
    // Ready for the next request of the issuing (calling) thread.
    void Arm();
    // The IRP waits behind another request; any thread, before Signal.
    void QueuedBehind() { queuedBehind_.store(true, std::memory_order_relaxed); }
    void Signal();
    void Wait();

private:
    enum : int { kArmed = 0, kSignalled = 1, kSleeping = 2 };
    const void* issuer_ = nullptr;
    bool completedInline_ = false;
    // When the completer signalled, for the issuer's spin estimate after a
    // sleep; written before the exchange that publishes the completion.
    ke::SpinBudget::Clock::time_point signalledAt_;
    std::atomic<int> state_{kArmed};
    std::atomic<bool> queuedBehind_{false};
};

// How issuers' waits went to sleep since the process began (a test control):
// after the polite spin of an IRP queued behind another request, or after
// the spin for one being served. Counted only where a thread sleeps, which
// costs far more anyway.
struct CompletionSleeps {
    unsigned long long queuedBehind = 0;
    unsigned long long served = 0;
};
CompletionSleeps CompletionSleepCounts();

struct IrpExtension {
    std::uint64_t magic;
    IrpOwner owner;
    CCHAR capacity;  // stack locations allocated
    // Buffered output: after a completion that is not an error, Information
    // bytes of the system buffer go to copyBackTarget; Information past
    // copyBackLimit (the caller's buffer) stops the host.
    bool copyBack;
    void* copyBackTarget;
    ULONG copyBackLimit;
    std::byte* systemBuffer;
    size_t systemBufferCapacity;
    MDL mdl;
    CompletionSignal signal;  // Issuer IRPs
};

// A heap IRP with `stackSize` stack locations, ready to be filled in.
PIRP NewIrp(CCHAR stackSize, IrpOwner owner);
// Frees a heap IRP with its system buffer.
void DeleteIrp(PIRP irp);

// The host's part of an IRP; bug-checks when `irp` is not one.
IrpExtension* ExtensionOf(PIRP irp, const char* routine);

// A system buffer of at least `length` bytes for the IRP (NULL for 0),
// stored in AssociatedIrp.SystemBuffer.
void* AttachSystemBuffer(PIRP irp, size_t length);
// An MDL describing `buffer` (NULL for a zero length), stored in MdlAddress.
void AttachMdl(PIRP irp, void* buffer, ULONG length);
// After completion, copy buffered output back to `target`, whose `limit`
// bytes the completion's Information may not pass.
void SetCopyBack(PIRP irp, void* target, ULONG limit);

// A thread-cached IRP for one synchronous request of the I/O manager: fresh
// on construction, back in the cache on destruction.
class IssuedIrp {
public:
    explicit IssuedIrp(CCHAR stackSize);
    ~IssuedIrp();
    IssuedIrp(const IssuedIrp&) = delete;
    IssuedIrp& operator=(const IssuedIrp&) = delete;

    PIRP get() const { return irp_; }
    PIRP operator->() const { return irp_; }
    PIO_STACK_LOCATION FirstLocation() const { return IoGetNextIrpStackLocation(irp_); }

private:
    PIRP irp_;
};

}  // namespace host::io
