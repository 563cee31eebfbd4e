/*
 * Turns relative due times into absolute ones against the host clock.
 */
#include "host/ke/due_time.h"

#include <limits>

#include "host/ke/clock.h"

namespace host::ke {

long long AbsoluteDueTime(LONGLONG value)
{
    if (value >= 0) {
        return value;
    }
    long long now = clock::Now100ns();
    // Checked before subtracting, because now - value could overflow; such waits saturate.
    if (value < -(std::numeric_limits<long long>::max() - now)) {
        return std::numeric_limits<long long>::max();
    }
    return now - value;
}

}  // namespace host::ke
