// Generic rights mapping.
#include "host/ob/access_mapping.h"

namespace host::ob {

ACCESS_MASK MapGenericAccess(ACCESS_MASK access, const GENERIC_MAPPING& mapping)
{
    // The generic bits are dropped here, so the tests below read `access`, not `mapped`. With
    // GenericRead = 0x1, GENERIC_READ | DELETE becomes DELETE | 0x1.
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) {
        mapped |= mapping.GenericRead;
    }
    if (access & GENERIC_WRITE) {
        mapped |= mapping.GenericWrite;
    }
    if (access & GENERIC_EXECUTE) {
        mapped |= mapping.GenericExecute;
    }
    if (access & GENERIC_ALL) {
        mapped |= mapping.GenericAll;
    }
    return mapped;
}

}  // namespace host::ob
