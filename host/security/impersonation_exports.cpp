// The threads and impersonation routines: PsGetCurrentThread,
// SeCreateClientSecurity, SeImpersonateClientEx, PsRevertToSelf and
// SeDeleteClientSecurity. A client context is caller memory; its ClientToken
// points at a host-owned ClientToken holding the captured identity.
#include <memory>
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/security/client_security.h"
#include "host/security/client_token.h"
#include "host/security/thread_record.h"
#include "se.h"

namespace {

using host::security::ClientToken;
using host::security::ThreadRecord;

[[noreturn]] void NoArgument(const char* routine, const char* argument)
{
    host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, std::string(routine) + " was called without " + argument);
}

std::shared_ptr<ThreadRecord> RequireThread(PETHREAD thread, const char* routine)
{
    std::shared_ptr<ThreadRecord> record = ThreadRecord::Find(thread);
    if (!record) {
        host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                       std::string(routine) + " was given an ETHREAD of no living thread");
    }
    return record;
}

}  // namespace

extern "C" PETHREAD NTAPI PsGetCurrentThread(VOID)
{
    // Any IRQL, so no IRQL check. The real routine reads the processor's
    // current thread and cannot fail, so the fault plan only counts it.
    host::fault::Observe("PsGetCurrentThread");
    return host::security::CurrentThreadObject();
}

extern "C" NTSTATUS NTAPI SeCreateClientSecurity(PETHREAD ClientThread, PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                                 BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "SeCreateClientSecurity");
    NTSTATUS injected;
    if (host::fault::ShouldFail("SeCreateClientSecurity", &injected)) {
        return injected;
    }
    if (ClientThread == NULL) {
        NoArgument("SeCreateClientSecurity", "a client thread");
    }
    if (ClientSecurityQos == NULL) {
        NoArgument("SeCreateClientSecurity", "a security quality of service");
    }
    if (ClientContext == NULL) {
        NoArgument("SeCreateClientSecurity", "a client context");
    }
    // The caller's memory may hold any number there: read it as one before
    // it is trusted to be one of the levels.
    int rawLevel;
    __builtin_memcpy(&rawLevel, &ClientSecurityQos->ImpersonationLevel, sizeof(rawLevel));
    if (rawLevel < SecurityAnonymous || rawLevel > SecurityDelegation) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto level = static_cast<SECURITY_IMPERSONATION_LEVEL>(rawLevel);
    // The thread's record is held while its identity is read, so a client
    // thread exiting meanwhile cannot pull it away.
    std::shared_ptr<ThreadRecord> thread = RequireThread(ClientThread, "SeCreateClientSecurity");

    // The platform keeps a reference to the client's live token under
    // dynamic tracking and a copy under static tracking. A host identity
    // never changes once made, so the two come to the same: the identity the
    // thread acts with now.
    ClientContext->SecurityQos = *ClientSecurityQos;
    ClientContext->ClientToken = ClientToken::Create(thread->Acting(), level);
    ClientContext->DirectlyAccessClientToken = ClientSecurityQos->ContextTrackingMode == SECURITY_DYNAMIC_TRACKING;
    ClientContext->DirectAccessEffectiveOnly = ClientSecurityQos->EffectiveOnly;
    ClientContext->ServerIsRemote = RemoteSession;
    // The platform records the token's identifiers here for its own later
    // comparisons; the host compares identities instead and leaves it zero.
    ClientContext->ClientTokenControl = {};
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "SeImpersonateClientEx");
    NTSTATUS injected;
    if (host::fault::ShouldFail("SeImpersonateClientEx", &injected)) {
        return injected;
    }
    if (ClientContext == NULL) {
        NoArgument("SeImpersonateClientEx", "a client context");
    }
    ClientToken& token = ClientToken::Require(ClientContext->ClientToken, "SeImpersonateClientEx");
    if (token.level() < SecurityImpersonation) {
        // On the platform the thread would then identify as the client but
        // be refused whenever it acts as one; the host has no such half state.
        host::Unsupported("SeImpersonateClientEx",
                          "impersonating a client captured at SecurityAnonymous or "
                          "SecurityIdentification level");
    }
    if (ServerThread == NULL) {
        ThreadRecord::OfCallingThread().Impersonate(token.identity());
    } else {
        RequireThread(ServerThread, "SeImpersonateClientEx")->Impersonate(token.identity());
    }
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI PsRevertToSelf(VOID)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "PsRevertToSelf");
    host::fault::Observe("PsRevertToSelf");
    ThreadRecord::OfCallingThread().RevertToSelf();
}

extern "C" VOID NTAPI SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "SeDeleteClientSecurity");
    host::fault::Observe("SeDeleteClientSecurity");
    if (ClientContext == NULL) {
        NoArgument("SeDeleteClientSecurity", "a client context");
    }
    ClientToken::Require(ClientContext->ClientToken, "SeDeleteClientSecurity").Release();
    // A thread impersonating the client keeps its identity: the impersonation
    // holds the identity itself, as the platform's holds the token.
    ClientContext->ClientToken = NULL;
}
