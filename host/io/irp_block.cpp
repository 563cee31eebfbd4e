// IRP memory: heap blocks and the per-thread cache of the I/O manager's own
// synchronous IRPs.
#include "host/io/irp_block.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/ke/bugcheck.h"
#include "host/ke/spin_wait.h"
#include "host/pool/secret_scan.h"

namespace host::io {
namespace {

constexpr std::uint64_t kIrpMagic = 0x5052494C4F56414Dull;  // "MAVOLIRP"
constexpr CSHORT IO_TYPE_IRP = 6;
constexpr size_t kIrpOffset = (sizeof(IrpExtension) + 15) & ~size_t{15};

// Cached IRPs have this many stack locations, enough for a volume over a disk
// with filters; deeper stacks get a block of their own.
constexpr CCHAR kCachedStackSize = 8;
constexpr size_t kCachedIrps = 4;
// A cached IRP keeps its system buffer for reuse up to this size.
constexpr size_t kKeptSystemBuffer = 64 * 1024;

size_t BlockSize(CCHAR stackSize)
{
    return kIrpOffset + sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize);
}

IrpExtension* ExtensionOfBlock(PIRP irp)
{
    return reinterpret_cast<IrpExtension*>(reinterpret_cast<char*>(irp) - kIrpOffset);
}

// Clears the IRP and its `stackSize` locations and points the current
// location one past the last, as a fresh IRP has it.
void Prepare(PIRP irp, CCHAR stackSize)
{
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    std::memset(static_cast<void*>(irp), 0, sizeof(IRP));
    std::memset(static_cast<void*>(stack), 0, sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackSize));
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
    InitializeListHead(&irp->Tail.Overlay.ListEntry);

    IrpExtension* extension = ExtensionOfBlock(irp);
    extension->copyBack = false;
    extension->copyBackTarget = nullptr;
    extension->copyBackLimit = 0;
}

PIRP Allocate(CCHAR capacity, IrpOwner owner)
{
    void* block = ::operator new (BlockSize(capacity), std::align_val_t{16});
    auto* extension = static_cast<IrpExtension*>(block);
    new (&extension->signal) CompletionSignal();
    extension->magic = kIrpMagic;
    extension->owner = owner;
    extension->capacity = capacity;
    extension->systemBuffer = nullptr;
    extension->systemBufferCapacity = 0;
    return reinterpret_cast<PIRP>(static_cast<char*>(block) + kIrpOffset);
}

// The platform's I/O manager takes system buffers from pool and frees them
// when the IRP ends; the secret scan treats each end of a buffer's use so.
void ScanSystemBuffer(const IrpExtension* extension)
{
    if (pool::SecretScanArmed()) {
        pool::ScanReleased(extension->systemBuffer, extension->systemBufferCapacity,
                           "the I/O manager's system buffer of an IRP");
    }
}

void FreeSystemBuffer(IrpExtension* extension)
{
    ScanSystemBuffer(extension);
    delete[] extension->systemBuffer;
    extension->systemBuffer = nullptr;
    extension->systemBufferCapacity = 0;
}

void Free(PIRP irp)
{
    IrpExtension* extension = ExtensionOfBlock(irp);
    FreeSystemBuffer(extension);
    extension->magic = 0;
    extension->signal.~CompletionSignal();
    ::operator delete (static_cast<void*>(extension), std::align_val_t{16});
}

struct IrpCache {
    std::vector<PIRP> free;
    ~IrpCache()
    {
        for (PIRP irp : free) {
            Free(irp);
        }
    }
};
thread_local IrpCache cache;

}  // namespace

// Identifies the calling thread.
thread_local const char threadMarker = 0;

namespace {
std::atomic<unsigned long long> sleepsQueuedBehind{0};
std::atomic<unsigned long long> sleepsServed{0};
}  // namespace

CompletionSleeps CompletionSleepCounts()
{
    return {sleepsQueuedBehind.load(std::memory_order_relaxed), sleepsServed.load(std::memory_order_relaxed)};
}

void CompletionSignal::Arm()
{
    // No completer of an earlier request can still touch the signal: the
    // issuer saw that request's exchange, or its inline completion.
    issuer_ = &threadMarker;
    completedInline_ = false;
    queuedBehind_.store(false, std::memory_order_relaxed);
    state_.store(kArmed, std::memory_order_relaxed);
}

void CompletionSignal::Signal()
{
    if (issuer_ == &threadMarker) {
        completedInline_ = true;
        return;
    }
    signalledAt_ = ke::SpinBudget::Clock::now();
    if (state_.exchange(kSignalled, std::memory_order_acq_rel) == kSleeping) {
        // The wake-up reads no memory of the IRP: at worst it wakes the
        // issuer's next wait on the same word, which looks again and sleeps on.
        state_.notify_one();
    }
}

void CompletionSignal::Wait()
{
    if (completedInline_) {
        return;
    }
    // A wait behind another request is longer than one for a served
    // request: it keeps an estimate of its own, and its spin yields the
    // processor after every check, so that on a loaded machine the threads
    // feeding the queue run first, while on an idle one the waiter still
    // sees its completion without costing the completer a wake-up call.
    const bool behind = queuedBehind_.load(std::memory_order_relaxed);
    thread_local ke::SpinBudget servedSpin;
    thread_local ke::SpinBudget behindSpin;
    ke::SpinBudget& spin = behind ? behindSpin : servedSpin;
    auto signalled = [this] { return state_.load(std::memory_order_acquire) == kSignalled; };
    if (behind ? spin.SpinOnCalls(signalled) : spin.Spin(signalled)) {
        return;
    }
    int expected = kArmed;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        (behind ? sleepsQueuedBehind : sleepsServed).fetch_add(1, std::memory_order_relaxed);
        while (state_.load(std::memory_order_acquire) != kSignalled) {
            state_.wait(kSleeping, std::memory_order_acquire);
        }
    }  // else signalled meanwhile
    spin.Signalled(signalledAt_);
}

PIRP NewIrp(CCHAR stackSize, IrpOwner owner)
{
    if (stackSize < 1) {
        Unsupported("IoAllocateIrp", "an IRP without stack locations");
    }
    PIRP irp = Allocate(stackSize, owner);
    Prepare(irp, stackSize);
    return irp;
}

void DeleteIrp(PIRP irp)
{
    Free(irp);
}

IrpExtension* ExtensionOf(PIRP irp, const char* routine)
{
    if (irp == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, std::string(routine) + " was given a NULL IRP");
    }
    IrpExtension* extension = ExtensionOfBlock(irp);
    if (extension->magic != kIrpMagic) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                 std::string(routine) + " was given a pointer that is not a live IRP");
    }
    return extension;
}

void* AttachSystemBuffer(PIRP irp, size_t length)
{
    IrpExtension* extension = ExtensionOfBlock(irp);
    if (length == 0) {
        irp->AssociatedIrp.SystemBuffer = nullptr;
        return nullptr;
    }
    if (extension->systemBufferCapacity < length) {
        FreeSystemBuffer(extension);
        extension->systemBuffer = new std::byte[length];
        extension->systemBufferCapacity = length;
    }
    irp->AssociatedIrp.SystemBuffer = extension->systemBuffer;
    return extension->systemBuffer;
}

void AttachMdl(PIRP irp, void* buffer, ULONG length)
{
    if (length == 0) {
        irp->MdlAddress = nullptr;
        return;
    }
    MDL* mdl = &ExtensionOfBlock(irp)->mdl;
    auto address = reinterpret_cast<ULONG_PTR>(buffer);
    mdl->Next = nullptr;
    mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    mdl->MdlFlags = 0;
    mdl->MappedSystemVa = buffer;
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR{0xFFF});
    mdl->ByteOffset = static_cast<ULONG>(address & 0xFFF);
    mdl->ByteCount = length;
    irp->MdlAddress = mdl;
}

void SetCopyBack(PIRP irp, void* target, ULONG limit)
{
    IrpExtension* extension = ExtensionOfBlock(irp);
    extension->copyBack = true;
    extension->copyBackTarget = target;
    extension->copyBackLimit = limit;
}

IssuedIrp::IssuedIrp(CCHAR stackSize)
{
    if (stackSize < 1) {
        Unsupported("the I/O manager", "a device whose StackSize is below 1");
    }
    if (stackSize <= kCachedStackSize && !cache.free.empty()) {
        irp_ = cache.free.back();
        cache.free.pop_back();
    } else {
        irp_ = Allocate(stackSize <= kCachedStackSize ? kCachedStackSize : stackSize, IrpOwner::Issuer);
    }
    Prepare(irp_, stackSize);
}

IssuedIrp::~IssuedIrp()
{
    IrpExtension* extension = ExtensionOfBlock(irp_);
    if (extension->capacity == kCachedStackSize && cache.free.size() < kCachedIrps) {
        if (extension->systemBufferCapacity > kKeptSystemBuffer) {
            FreeSystemBuffer(extension);
        } else {
            ScanSystemBuffer(extension);
        }
        cache.free.push_back(irp_);
    } else {
        Free(irp_);
    }
}

}  // namespace host::io
