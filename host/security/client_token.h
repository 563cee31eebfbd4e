// The token of a captured client: what SeCreateClientSecurity stores in a
// SECURITY_CLIENT_CONTEXT's ClientToken (caller memory), which the driver
// reads from there. Host-owned and reference-counted; the
// context's reference lasts until SeDeleteClientSecurity.
#pragma once

#include <atomic>
#include <cstddef>

#include "host/security/identity.h"
#include "se.h"

namespace host::security {

class ClientToken {
public:
    // A new token with one reference, for the caller to store.
    static ClientToken* Create(IdentityPtr identity, SECURITY_IMPERSONATION_LEVEL level);
    // The token at `address`; bug-checks, naming `routine`, when no live
    // token is there (never made, or released for the last time).
    static ClientToken& Require(const void* address, const char* routine);

    // Drops a reference; the last one destroys the token.
    void Release();

    const IdentityPtr& identity() const { return identity_; }
    SECURITY_IMPERSONATION_LEVEL level() const { return level_; }

private:
    ClientToken(IdentityPtr identity, SECURITY_IMPERSONATION_LEVEL level);
    ~ClientToken() = default;

    const IdentityPtr identity_;
    const SECURITY_IMPERSONATION_LEVEL level_;
    std::atomic<long> references_{1};
};

// The client tokens alive now (captured and not yet released for the last
// time), for the leftovers check: the live set keeps every one reachable,
// so a leak detector would never report one.
std::size_t LiveClientTokenCount();

}  // namespace host::security
