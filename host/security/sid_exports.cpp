// SID routines: RtlEqualSid, RtlConvertSidToUnicodeString and
// RtlFreeUnicodeString for the strings it allocates.
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/pool/pool_allocator.h"
#include "host/security/binary_sid.h"
#include "se.h"

namespace {

// 'Strg' in memory order: strings the Rtl routines allocate for the caller.
constexpr ULONG kStringTag = 0x67727453;
// The platform's status for a malformed SID.
constexpr NTSTATUS kStatusInvalidSid = static_cast<NTSTATUS>(0xC0000078L);

[[noreturn]] void NoArgument(const char* routine, const char* argument)
{
    host::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, std::string(routine) + " was called without " + argument);
}

}  // namespace

extern "C" BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlEqualSid");
    // A comparison cannot fail; the fault plan only counts it.
    host::fault::Observe("RtlEqualSid");
    if (Sid1 == NULL || Sid2 == NULL) {
        NoArgument("RtlEqualSid", "two SIDs");
    }
    const auto* first = static_cast<const SID*>(Sid1);
    const auto* second = static_cast<const SID*>(Sid2);
    // As the platform does: the revisions and the counts first, then the
    // bytes of the whole SID, so the count bounds what is read.
    if (first->Revision != second->Revision || first->SubAuthorityCount != second->SubAuthorityCount) {
        return FALSE;
    }
    const size_t length = offsetof(SID, SubAuthority) + sizeof(ULONG) * first->SubAuthorityCount;
    return __builtin_memcmp(first, second, length) == 0 ? TRUE : FALSE;
}

extern "C" NTSTATUS NTAPI RtlConvertSidToUnicodeString(PUNICODE_STRING UnicodeString, PSID Sid,
                                                       BOOLEAN AllocateDestinationString)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlConvertSidToUnicodeString");
    NTSTATUS injected;
    if (host::fault::ShouldFail("RtlConvertSidToUnicodeString", &injected)) {
        return injected;
    }
    if (UnicodeString == NULL || Sid == NULL) {
        NoArgument("RtlConvertSidToUnicodeString", "a string and a SID");
    }
    std::optional<host::security::SidValue> value = host::security::ReadBinarySid(static_cast<const SID*>(Sid));
    if (!value) {
        return kStatusInvalidSid;
    }
    const std::string text = host::security::SidText(*value);
    const size_t bytes = text.size() * sizeof(WCHAR);  // at most 15 sub-authorities: far below 64 KB

    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWCHAR>(
            host::pool::PoolAllocator::Instance().Allocate(false, bytes + sizeof(WCHAR), kStringTag));
        if (buffer == NULL) {
            return STATUS_NO_MEMORY;
        }
        UnicodeString->Buffer = buffer;
        UnicodeString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (UnicodeString->MaximumLength < bytes) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        UnicodeString->Buffer[i] = static_cast<WCHAR>(text[i]);
    }
    if (UnicodeString->MaximumLength >= bytes + sizeof(WCHAR)) {
        UnicodeString->Buffer[text.size()] = 0;
    }
    UnicodeString->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlFreeUnicodeString");
    host::fault::Observe("RtlFreeUnicodeString");
    if (UnicodeString == NULL) {
        NoArgument("RtlFreeUnicodeString", "a string");
    }
    if (UnicodeString->Buffer != NULL) {
        // A buffer the pool did not give (a literal, a stack array) stops
        // here with BAD_POOL_CALLER, as it would on the platform.
        host::pool::PoolAllocator::Instance().Free(UnicodeString->Buffer, 0);
    }
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
