// Due times and timeouts as the platform writes them: negative is relative to
// now, zero or positive is absolute, in 100-ns units.
#pragma once

#include "nt_base.h"

namespace host::ke {

// The absolute platform time that `value` names.
//
// Divergence: on the real platform an absolute time is system time (100-ns
// units since 1601, UTC) and moves when the wall clock is set. The host
// counts absolute times on its own clock (since the host started), which a
// test can speed up; the driver only uses relative times.
long long AbsoluteDueTime(LONGLONG value);

}  // namespace host::ke
