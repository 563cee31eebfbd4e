// What the rest of the host needs of the platform's client-security
// records: the identity a captured client context holds and the calling
// thread's ETHREAD. Internal to the host; the driver uses platform/se.h.
#pragma once

#include "host/security/identity.h"
#include "se.h"

namespace host::security {

// The identity SeCreateClientSecurity captured into `context`. Bug-checks
// when the context holds no live token.
IdentityPtr IdentityOfClientContext(const SECURITY_CLIENT_CONTEXT* context);

// The calling thread's ETHREAD, as PsGetCurrentThread gives it to the driver
// (for IRP.Tail.Overlay.Thread, without counting a driver call).
PETHREAD CurrentThreadObject();

// The identity `thread` acts with now (its impersonation, else its own);
// nullptr when no living thread has that ETHREAD.
IdentityPtr IdentityOfThread(PETHREAD thread);

}  // namespace host::security
