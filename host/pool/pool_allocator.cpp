// Pool memory on the host. Paged pool comes from the C library's aligned
// allocator; non-paged pool is locked memory of its own mapping: mlock keeps
// it out of swap and MADV_DONTDUMP out of core dumps, because it may hold
// keys. Freed memory is kept per size class and handed to the next request of
// that class, as the platform's pool reuses its own, so that a request in
// steady state costs no mapping, no unmapping and no page fault; kept
// non-paged memory stays locked.
//
// Under AddressSanitizer nothing is kept: paged blocks go back to the C
// library and non-paged mappings are unmapped at once, so a use after free is
// caught (by the sanitizer's quarantine, or by the fault on the unmapped page).
#include "host/pool/pool_allocator.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/ke/irql_names.h"
#include "host/ke/timer_table.h"
#include "host/pool/secret_scan.h"
#include "ke.h"

namespace host::pool {
namespace {

// The real pool gives page-aligned memory for requests of a page or more,
// and non-cached file I/O relies on it; smaller blocks are 16-byte aligned.
constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kSmallAlignment = 16;
constexpr std::size_t kFreedRemembered = 65536;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepsFreedMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepsFreedMemory = false;
#else
constexpr bool kKeepsFreedMemory = true;
#endif
#else
constexpr bool kKeepsFreedMemory = true;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// What is kept of freed memory: enough for several disks' largest requests
// in flight at once, and little of the locked kind, which counts against the
// process's locked-memory limit.
constexpr std::size_t kKeptPerClass = 32;
constexpr std::size_t kKeptPagedBytes = 64u << 20;
constexpr std::size_t kKeptNonPagedBytes = 2u << 20;

std::size_t RoundUp(std::size_t value, std::size_t unit)
{
    return (value + unit - 1) / unit * unit;
}

std::string Hex(std::uintptr_t address)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(address));
    return text;
}

// The real pool can give no more than the machine's memory. A request beyond
// it is refused before the C library sees it (an instrumented allocator
// would abort the process instead of failing).
bool ExceedsMachineMemory(std::size_t size)
{
    static const std::size_t machineBytes = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGESIZE);
        return pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(pageSize)
                                         : SIZE_MAX;
    }();
    return size > machineBytes;
}

void* MapLocked(std::size_t length)
{
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    // mlock through the system call itself: AddressSanitizer replaces the
    // library's mlock with one that does nothing, and the memory must be
    // locked in every build.
    if (syscall(SYS_mlock, p, length) != 0 || madvise(p, length, MADV_DONTDUMP) != 0) {
        munmap(p, length);
        return nullptr;
    }
    return p;
}

// Gives memory of a block back to the system.
void Release(void* p, bool nonPaged, std::size_t capacity)
{
    if (nonPaged) {
        munmap(p, capacity);
    } else {
        std::free(p);
    }
}

}  // namespace

std::size_t SizeClass(bool nonPaged, std::size_t size)
{
    if (size == 0) {
        size = 1;
    }
    if (size > (SIZE_MAX >> 2)) {
        return 0;
    }
    std::size_t unit = (nonPaged || size >= kPageSize) ? kPageSize : kSmallAlignment;
    std::size_t rounded = RoundUp(size, unit);
    if (rounded <= 16 * unit) {
        return rounded;
    }
    // Four classes between one power of two and the next.
    std::size_t below = std::bit_floor(rounded - 1);
    return RoundUp(rounded, below / 4);
}

bool KeepsFreedMemory()
{
    return kKeepsFreedMemory;
}

std::string DescribeTag(ULONG tag)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", tag);
    return "'" + TagName(tag) + "' (" + hex + ")";
}

PoolAllocator& PoolAllocator::Instance()
{
    // Never destroyed: worker threads may free while the process exits.
    static PoolAllocator* allocator = new PoolAllocator;
    return *allocator;
}

PoolAllocator::PoolAllocator() : fills_(kSanitizerBuild) {}

void* PoolAllocator::TakeKept(bool nonPaged, std::size_t capacity)
{
    if (!kKeepsFreedMemory) {
        return nullptr;
    }
    Cache& cache = nonPaged ? nonPaged_ : paged_;
    auto kept = cache.blocks.find(capacity);
    if (kept == cache.blocks.end() || kept->second.empty()) {
        return nullptr;
    }
    void* p = kept->second.back();
    kept->second.pop_back();
    cache.bytes -= capacity;
    return p;
}

void* PoolAllocator::FromSystem(bool nonPaged, std::size_t capacity)
{
    if (nonPaged) {
        return MapLocked(capacity);
    }
    void* p = nullptr;
    std::size_t alignment = capacity >= kPageSize ? kPageSize : kSmallAlignment;
    return posix_memalign(&p, alignment, capacity) == 0 ? p : nullptr;
}

bool PoolAllocator::Keep(void* p, bool nonPaged, std::size_t capacity)
{
    if (!kKeepsFreedMemory) {
        return false;
    }
    Cache& cache = nonPaged ? nonPaged_ : paged_;
    std::size_t limit = nonPaged ? kKeptNonPagedBytes : kKeptPagedBytes;
    std::vector<void*>& kept = cache.blocks[capacity];
    if (kept.size() >= kKeptPerClass || cache.bytes + capacity > limit) {
        return false;
    }
    kept.push_back(p);
    cache.bytes += capacity;
    return true;
}

void* PoolAllocator::Allocate(bool nonPaged, std::size_t size, ULONG tag)
{
    // A request of 0 bytes still gets a block of its own, as on the real pool.
    std::size_t asked = size == 0 ? 1 : size;
    if (ExceedsMachineMemory(asked)) {
        return nullptr;
    }
    Block block;
    block.size = size;
    block.tag = tag;
    block.nonPaged = nonPaged;
    block.capacity = kKeepsFreedMemory ? SizeClass(nonPaged, asked) : (nonPaged ? RoundUp(asked, kPageSize) : asked);
    // One lock in steady state: kept memory is taken and the block recorded
    // together. The block is recorded before it is filled; nobody else can
    // know its address yet.
    std::unique_lock<std::mutex> lock(mutex_);
    void* p = TakeKept(nonPaged, block.capacity);
    if (p == nullptr) {
        lock.unlock();
        p = FromSystem(nonPaged, block.capacity);
        if (p == nullptr) {
            return nullptr;
        }
        lock.lock();
    }
    Remember(reinterpret_cast<std::uintptr_t>(p), block);
    lock.unlock();
    if (fills_.load(std::memory_order_relaxed)) {
        std::memset(p, kFreshFill, asked);
    }
    return p;
}

void PoolAllocator::Free(void* p, ULONG tag)
{
    auto address = reinterpret_cast<std::uintptr_t>(p);
    Block block;
    bool kept = false;
    // The memory is no longer the driver's once forgotten: in the test modes
    // it is scanned as it was left and filled before it is kept, outside the
    // lock; otherwise it is kept under the same lock that forgot it.
    bool inspected = SecretScanArmed() || fills_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = live_.find(address);
        if (it == live_.end()) {
            BadFree(address, tag);
        }
        block = it->second;
        if (tag != 0 && tag != block.tag) {
            BugCheck(BAD_POOL_CALLER, "ExFreePoolWithTag of " + Hex(address) + " with tag " + DescribeTag(tag) +
                                          "; the allocation's tag is " + DescribeTag(block.tag));
        }
        if (!block.nonPaged && CurrentIrql() > APC_LEVEL) {
            BugCheck(IRQL_NOT_LESS_OR_EQUAL, "ExFreePoolWithTag of paged pool called at IRQL " +
                                                 DescribeIrql(CurrentIrql()) +
                                                 "; paged pool is freed at IRQL <= " + DescribeIrql(APC_LEVEL));
        }
        // Freeing a set timer would leave the timer table pointing into freed
        // memory; the real kernel corrupts itself later, the verifier stops here.
        if (ke::AnySetTimerIn(p, block.size == 0 ? 1 : block.size)) {
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "ExFreePoolWithTag of " + Hex(address) + " (tag " +
                                                             DescribeTag(block.tag) +
                                                             ") frees a timer that is still set");
        }
        Forget(address);
        if (!inspected) {
            kept = Keep(p, block.nonPaged, block.capacity);
        }
    }
    if (inspected) {
        if (SecretScanArmed()) {
            ScanReleased(p, block.size, "a pool block with tag " + DescribeTag(block.tag));
        }
        if (fills_.load(std::memory_order_relaxed)) {
            std::memset(p, kFreedFill, block.size == 0 ? 1 : block.size);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        kept = Keep(p, block.nonPaged, block.capacity);
    }
    if (!kept) {
        Release(p, block.nonPaged, block.capacity);
    }
}

std::map<std::string, TagUsage> PoolAllocator::Outstanding()
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::map<std::string, TagUsage> result;
    for (const auto& [tag, usage] : usage_) {
        TagUsage& entry = result[TagName(tag)];
        entry.allocations += usage.allocations;
        entry.bytes += usage.bytes;
    }
    return result;
}

unsigned long PoolAllocator::OutstandingCount()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<unsigned long>(live_.size());
}

bool PoolAllocator::IsLockedNonPaged(const void* p)
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = Containing(reinterpret_cast<std::uintptr_t>(p));
    return it != live_.end() && it->second.nonPaged;
}

PoolAllocator::LiveMap::iterator PoolAllocator::Containing(std::uintptr_t address)
{
    auto it = live_.upper_bound(address);
    if (it == live_.begin()) {
        return live_.end();
    }
    --it;
    std::size_t extent = it->second.size == 0 ? 1 : it->second.size;
    return address - it->first < extent ? it : live_.end();
}

void PoolAllocator::Remember(std::uintptr_t address, const Block& block)
{
    live_[address] = block;
    TagUsage& usage = usage_[block.tag];
    usage.allocations++;
    usage.bytes += block.size;
    // The address is live again: an old free of it says nothing any more.
    freed_.erase(address);
}

void PoolAllocator::Forget(std::uintptr_t address)
{
    auto it = live_.find(address);
    const Block& block = it->second;
    auto usage = usage_.find(block.tag);
    usage->second.allocations--;
    usage->second.bytes -= block.size;
    if (usage->second.allocations == 0) {
        usage_.erase(usage);
    }
    unsigned long long sequence = ++frees_;
    freed_[address] = FreedBlock{block.size, block.tag, sequence};
    freedOrder_.emplace_back(address, sequence);
    if (freedOrder_.size() > kFreedRemembered) {
        auto [oldAddress, oldSequence] = freedOrder_.front();
        freedOrder_.pop_front();
        // Not when the address was allocated and freed again since.
        auto oldest = freed_.find(oldAddress);
        if (oldest != freed_.end() && oldest->second.sequence == oldSequence) {
            freed_.erase(oldest);
        }
    }
    live_.erase(it);
}

void PoolAllocator::BadFree(std::uintptr_t address, ULONG tag)
{
    std::string what = "ExFreePoolWithTag(" + Hex(address) + ", " + DescribeTag(tag) + "): ";
    if (address == 0) {
        BugCheck(BAD_POOL_CALLER, what + "freeing NULL");
    }
    auto freed = freed_.find(address);
    if (freed != freed_.end()) {
        BugCheck(BAD_POOL_CALLER, what + "double free of an allocation of " + std::to_string(freed->second.size) +
                                      " bytes with tag " + DescribeTag(freed->second.tag));
    }
    auto inside = Containing(address);
    if (inside != live_.end()) {
        BugCheck(BAD_POOL_CALLER, what + "the address lies " + std::to_string(address - inside->first) +
                                      " bytes inside the allocation at " + Hex(inside->first) + " with tag " +
                                      DescribeTag(inside->second.tag));
    }
    BugCheck(BAD_POOL_CALLER, what + "the address is not a pool allocation");
}

}  // namespace host::pool
