// The accounting queries over the pool.
#include "host/test_control.h"

#include <cstdio>

#include "host/pool/pool_allocator.h"

namespace host::pool {

// Forwards the pool's accounting and fill-pattern calls to the single PoolAllocator instance, and
// spells tags as printable text.
std::map<std::string, TagUsage> Outstanding()
{
    return PoolAllocator::Instance().Outstanding();
}

unsigned long OutstandingCount()
{
    return PoolAllocator::Instance().OutstandingCount();
}

std::string TagName(ULONG tag)
{
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, which is a tag's memory order on a little-endian machine; 0x00434241
        // gives "ABC" followed by the four characters \x00, so no terminator byte enters the name.
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            name += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            name += escaped;
        }
    }
    return name;
}

bool IsLockedNonPaged(const void* p)
{
    return PoolAllocator::Instance().IsLockedNonPaged(p);
}

void SetFillPatterns(bool on)
{
    PoolAllocator::Instance().SetFillPatterns(on);
}

}  // namespace host::pool
