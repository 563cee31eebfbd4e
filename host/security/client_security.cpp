// The host's own access to client contexts and thread records.
#include "host/security/client_security.h"

#include "host/ke/bugcheck.h"
#include "host/security/client_token.h"
#include "host/security/thread_record.h"

namespace host::security {

// A null context ends in a bug check rather than a null identity; the token is passed through
// ClientToken::Require before its identity is read.
IdentityPtr IdentityOfClientContext(const SECURITY_CLIENT_CONTEXT* context)
{
    if (context == nullptr) {
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IdentityOfClientContext was given no context");
    }
    return ClientToken::Require(context->ClientToken, "IdentityOfClientContext").identity();
}

PETHREAD CurrentThreadObject()
{
    // The PETHREAD is the address of the host's ThreadRecord, not a platform thread structure.
    return reinterpret_cast<PETHREAD>(&ThreadRecord::OfCallingThread());
}

IdentityPtr IdentityOfThread(PETHREAD thread)
{
    // The shared pointer keeps the record alive during Acting; a thread without a record yields
    // null.
    std::shared_ptr<ThreadRecord> record = ThreadRecord::Find(thread);
    return record ? record->Acting() : nullptr;
}

}  // namespace host::security
