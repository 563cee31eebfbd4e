// Queries of a captured client's token: SeQueryInformationToken (TokenUser),
// SeTokenIsAdmin and SeQueryAuthenticationIdToken. The token is the
// ClientToken of a client context.
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/pool/pool_allocator.h"
#include "host/security/binary_sid.h"
#include "host/security/client_token.h"
#include "host/security/security_descriptor.h"
#include "se.h"

namespace {

// 'SeTi' in memory order: the token information the caller frees.
constexpr ULONG kTokenInformationTag = 0x69546553;

}  // namespace

// The checks run in a fixed order: IRQL, fault plan, output pointer, token, information class.
// Only then is memory allocated, so none of the early exits has a block to free.
extern "C" NTSTATUS NTAPI SeQueryInformationToken(PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                  PVOID* TokenInformation)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "SeQueryInformationToken");
    NTSTATUS injected;
    // An injected failure returns before the output pointer is looked at, so the caller's variable
    // keeps its old value on this path; later failures leave it NULL.
    if (host::fault::ShouldFail("SeQueryInformationToken", &injected)) {
        return injected;
    }
    if (TokenInformation == NULL) {
        host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                       "SeQueryInformationToken was called without a place for the information");
    }
    *TokenInformation = NULL;
    const auto& token = host::security::ClientToken::Require(Token, "SeQueryInformationToken");
    // Everything below builds a TOKEN_USER, so no other class may get past this check.
    if (TokenInformationClass != TokenUser) {
        host::Unsupported("SeQueryInformationToken", "information class " + std::to_string(TokenInformationClass));
    }

    // The identity's SID is text; the numeric value is needed to size and write the binary form.
    const host::security::SidValue sid = *host::security::ParseSidText(host::security::UserSidOf(*token.identity()));
    // For S-1-22-1-1000 the binary SID has two sub-authorities and takes 8 + 2 * 4 = 16 bytes, on
    // top of the record itself.
    const size_t size = sizeof(TOKEN_USER) + host::security::BinarySidLength(sid);
    void* memory = host::pool::PoolAllocator::Instance().Allocate(false, size, kTokenInformationTag);
    if (memory == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // One block, freed with one ExFreePool: the SID follows the record.
    auto* user = static_cast<TOKEN_USER*>(memory);
    auto* userSid = reinterpret_cast<PISID>(user + 1);
    host::security::WriteBinarySid(sid, userSid);
    // Sid points into the same block, so it is valid only until the caller frees the record.
    user->User.Sid = userSid;
    user->User.Attributes = 0;
    *TokenInformation = user;
    return STATUS_SUCCESS;
}

// There is no status to return, so the answer is just the administrator flag of the token's
// identity, turned into the platform's BOOLEAN.
extern "C" BOOLEAN NTAPI SeTokenIsAdmin(PACCESS_TOKEN Token)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "SeTokenIsAdmin");
    // The platform's answer cannot fail; the fault plan only counts it.
    host::fault::Observe("SeTokenIsAdmin");
    const auto& token = host::security::ClientToken::Require(Token, "SeTokenIsAdmin");
    return token.identity()->IsAdministrator() ? TRUE : FALSE;
}

// The LUID is written only on success; an injected failure leaves *AuthenticationId as it was.
extern "C" NTSTATUS NTAPI SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "SeQueryAuthenticationIdToken");
    NTSTATUS injected;
    if (host::fault::ShouldFail("SeQueryAuthenticationIdToken", &injected)) {
        return injected;
    }
    if (AuthenticationId == NULL) {
        host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                       "SeQueryAuthenticationIdToken was called without a place for the LUID");
    }
    const auto& token = host::security::ClientToken::Require(Token, "SeQueryAuthenticationIdToken");
    const host::security::LogonId logon = host::security::LogonIdOf(*token.identity());
    AuthenticationId->LowPart = logon.lowPart;
    AuthenticationId->HighPart = logon.highPart;
    return STATUS_SUCCESS;
}
