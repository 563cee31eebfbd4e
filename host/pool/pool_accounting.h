// What the pool holds, per tag: lets a test check that every path freed what
// it allocated.
#pragma once

#include <map>
#include <string>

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

}  // namespace host::pool
