// The key census and its test controls.
#include "host/pool/key_census.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/test_control.h"

namespace host::pool {
namespace {

// Looks for one known key in the process's readable and writable memory and records where it
// turned up. Arming puts the unmasked key into a private mapping; wipes and key-object creations
// then add to one shared list under one lock, the first by searching the buffer about to be
// zeroed, the second by scanning the process. KeyCensus hands out a copy of that list, while
// FindKeyInProcessMemory scans on demand and records nothing. Arm before the events of interest;
// the list outlives disarming and is cleared by the next successful arming.
constexpr std::size_t kMaxKey = 64;
// What one read of the process's memory takes; the unmasked key and this
// buffer share one mapping that the scan skips.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// Larger mappings are sanitizer shadow or reserved address space, which
// holds no key and would take minutes to read.
constexpr std::size_t kLargestRegion = std::size_t{1} << 30;

// The lock guards the fields below it. A null page means no key is loaded, and code that searches
// checks for that under the lock.
struct Census {
    std::mutex lock;
    unsigned char* page = nullptr;  // the key, then the scan's chunk
    std::size_t pageBytes = 0;
    std::size_t keyBytes = 0;
    std::vector<KeyCopy> copies;
};

// A cheap filter read without the lock. Relaxed order is enough because callers look at the page
// again once they hold the lock.
std::atomic<bool> armed{false};

Census& TheCensus()
{
    // Never destroyed: worker threads may wipe memory while the process exits.
    static auto* census = new Census;
    return *census;
}

// Overlap test on half-open ranges: a region that ends exactly where the page starts does not
// count.
bool InPage(const Census& census, std::uintptr_t start, std::uintptr_t end)
{
    auto page = reinterpret_cast<std::uintptr_t>(census.page);
    return start < page + census.pageBytes && page < end;
}

// Every address of [start, end) that holds the key, read through
// /proc/self/mem so that no unmapped or guard page faults the reader.
void ScanRegion(Census& census, int mem, std::uintptr_t start, std::uintptr_t end, std::vector<const void*>* found)
{
    const std::size_t key = census.keyBytes;
    unsigned char* chunk = census.page + kMaxKey;
    // Carrying key-1 bytes finds a key split across two reads, yet is too short to hold a whole
    // key, so no hit is reported twice.
    std::size_t carried = 0;  // the previous read's last key-1 bytes, in front
    for (std::uintptr_t at = start; at < end;) {
        std::size_t want = std::min<std::size_t>(kChunk, end - at);
        ssize_t got = pread(mem, chunk + carried, want, static_cast<off_t>(at));
        if (got <= 0) {
            return;
        }
        std::size_t held = carried + static_cast<std::size_t>(got);
        // The process address of chunk[0]. With a 16-byte key, 15 bytes carried and at = 0x10000,
        // base is 0xFFF1; a key with 10 bytes in the previous read is found at offset 5, which
        // gives 0xFFF6.
        const std::uintptr_t base = at - carried;
        for (std::size_t i = 0; i + key <= held;) {
            void* hit = memmem(chunk + i, held - i, census.page, key);
            if (hit == nullptr) {
                break;
            }
            std::size_t offset = static_cast<unsigned char*>(hit) - chunk;
            found->push_back(reinterpret_cast<const void*>(base + offset));
            i = offset + key;
        }
        carried = std::min(held, key - 1);
        memmove(chunk, chunk + held - carried, carried);
        // Advances by what was read, not what was asked, so a short read leaves no gap.
        at += static_cast<std::uintptr_t>(got);
    }
}

// Hits that start in [skipStart, skipEnd) are dropped; equal bounds drop nothing. The caller holds
// the census lock, since the scan buffer is shared.
std::vector<const void*> ScanProcess(Census& census, std::uintptr_t skipStart, std::uintptr_t skipEnd)
{
    std::vector<const void*> found;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (maps == nullptr || mem < 0) {
        if (maps != nullptr) {
            std::fclose(maps);
        }
        if (mem >= 0) {
            close(mem);
        }
        // A census that cannot look must not pass for one that found nothing.
        found.push_back(nullptr);
        return found;
    }
    // The regions first: reading them may map more memory (the list grows).
    struct Region {
        std::uintptr_t start, end;
    };
    std::vector<Region> regions;
    char line[512];
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        char name[256] = {};
        // Suppressed fields are not counted, so an unnamed mapping yields 3 and is kept, with an
        // empty name.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %255s", &start, &end, perms, name) < 3) {
            continue;
        }
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > kLargestRegion || strncmp(name, "[v", 2) == 0) {
            continue;
        }
        regions.push_back({start, end});
    }
    std::fclose(maps);
    for (const Region& region : regions) {
        if (InPage(census, region.start, region.end)) {
            // The census's own mapping may have merged with a neighbour.
            auto page = reinterpret_cast<std::uintptr_t>(census.page);
            if (region.start < page) {
                ScanRegion(census, mem, region.start, page, &found);
            }
            if (page + census.pageBytes < region.end) {
                ScanRegion(census, mem, page + census.pageBytes, region.end, &found);
            }
            continue;
        }
        ScanRegion(census, mem, region.start, region.end, &found);
    }
    close(mem);
    // The chunk still holds process memory from the last reads, possibly with the key in it. The
    // key at the front of the page stays for the next scan.
    explicit_bzero(census.page + kMaxKey, census.pageBytes - kMaxKey);
    std::vector<const void*> outside;
    for (const void* place : found) {
        auto address = reinterpret_cast<std::uintptr_t>(place);
        if (address < skipStart || address >= skipEnd) {
            outside.push_back(place);
        }
    }
    return outside;
}

}  // namespace

bool KeyCensusArmed()
{
    return armed.load(std::memory_order_relaxed);
}

void NoteSecureWipe(const void* p, std::size_t length)
{
    if (!KeyCensusArmed() || p == nullptr || length == 0) {
        return;
    }
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    // Disarming may have come between the check of the flag and the lock, so the page is tested
    // again.
    if (census.page == nullptr || length < census.keyBytes) {
        return;
    }
    const void* hit = memmem(p, length, census.page, census.keyBytes);
    if (hit == nullptr) {
        return;
    }
    // A copy already seen alive at this address is completed rather than counted again. Once
    // marked wiped it no longer matches, so a later wipe at the same address becomes a new entry.
    for (KeyCopy& copy : census.copies) {
        if (copy.address == hit && copy.aliveAtKeyObject && !copy.wiped) {
            copy.wiped = true;
            copy.bufferBytes = length;
            return;
        }
    }
    census.copies.push_back(KeyCopy{true, false, hit, length});
}

void NoteKeyObjectMade(const void* keyObject, std::size_t length)
{
    if (!KeyCensusArmed()) {
        return;
    }
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    if (census.page == nullptr) {
        return;
    }
    auto start = reinterpret_cast<std::uintptr_t>(keyObject);
    // The lock is held for the whole scan, so a wipe that reports itself meanwhile waits before
    // zeroing its buffer. The size is 0 because a scan yields just an address; a matching wipe
    // fills it in. A failed scan is recorded as an entry with a null address.
    for (const void* place : ScanProcess(census, start, start + length)) {
        census.copies.push_back(KeyCopy{false, true, place, 0});
    }
}

void ArmKeyCensus(const void* maskedKey, std::size_t length)
{
    // Must come before the lock is taken below: it takes the same non-recursive mutex. It also
    // means that a rejected length leaves the census disarmed.
    DisarmKeyCensus();
    if (length == 0 || length > kMaxKey) {
        return;
    }
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    // Key slot, one read, and room for the bytes carried between reads, at most 63 with a 64-byte
    // key.
    census.pageBytes = kMaxKey + kChunk + kMaxKey;
    void* page = mmap(nullptr, census.pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        census.pageBytes = 0;
        return;
    }
    census.page = static_cast<unsigned char*>(page);
    const auto* masked = static_cast<const unsigned char*>(maskedKey);
    for (std::size_t i = 0; i < length; ++i) {
        // Unmasked straight into the mapping that scans skip, so this loop fills no other buffer
        // with the plain key.
        census.page[i] = masked[i] ^ kKeyCensusMask;
    }
    census.keyBytes = length;
    census.copies.clear();
    armed.store(true, std::memory_order_relaxed);
}

void DisarmKeyCensus()
{
    armed.store(false, std::memory_order_relaxed);
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    if (census.page != nullptr) {
        // Zeroed before unmapping, while the size is still known. The recorded copies are left for
        // KeyCensus to return.
        explicit_bzero(census.page, census.pageBytes);
        munmap(census.page, census.pageBytes);
    }
    census.page = nullptr;
    census.pageBytes = 0;
    census.keyBytes = 0;
}

std::vector<KeyCopy> KeyCensus()
{
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    return census.copies;
}

std::vector<const void*> FindKeyInProcessMemory()
{
    Census& census = TheCensus();
    std::lock_guard guard(census.lock);
    if (census.page == nullptr) {
        // One null entry, as for a failed scan, so that an unarmed census is not read as "no
        // copies found".
        return {nullptr};
    }
    return ScanProcess(census, 0, 0);
}

}  // namespace host::pool
