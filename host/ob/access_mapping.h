// Generic rights mapped to specific ones, as the object manager maps every
// requested access before it compares it with what a handle was granted.
#pragma once

#include "io.h"

namespace host::ob {

// GENERIC_READ/WRITE/EXECUTE/ALL replaced by what `mapping` gives for them.
// MAXIMUM_ALLOWED is kept: only an access check can say what it grants.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access, const GENERIC_MAPPING& mapping);

}  // namespace host::ob
