// What the pool holds, per tag: lets a test check that every path freed what
// it allocated.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "nt_base.h"

namespace host::pool {

struct TagUsage {
    unsigned long allocations = 0;  // outstanding
    unsigned long long bytes = 0;   // outstanding
};

// Outstanding allocations by tag (a tag's four characters in memory order).
std::map<std::string, TagUsage> Outstanding();
// Total outstanding allocations across tags.
unsigned long OutstandingCount();
// Spells a tag: 0x454C4946 -> "FILE".
std::string TagName(ULONG tag);
// TRUE when `p` lies in a live non-paged allocation that is locked in memory.
bool IsLockedNonPaged(const void* p);

// Fill patterns: while on, fresh blocks are filled with a non-zero byte (so
// code that relies on zeroed pool reads garbage) and freed blocks are
// overwritten before their memory is kept or released. Off by default, so the
// benchmark and the daemon pay nothing; the test binaries turn it on, and
// sanitizer builds start with it on.
void SetFillPatterns(bool on);
// FALSE under AddressSanitizer, where freed memory is released at once so
// that a use after free is caught; otherwise it is kept for reuse.
bool KeepsFreedMemory();

// The freed-memory secret scan (host/pool/secret_scan.h). While armed, a
// release of memory that holds a registered pattern stops the host with the
// block's tag (or owner) and size. Patterns should be 16 bytes or more, so
// that no block holds one by chance. Disarming forgets every pattern.
void ArmSecretScan();
void DisarmSecretScan();
void RegisterSecret(std::string_view label, const void* bytes, std::size_t length);

}  // namespace host::pool
