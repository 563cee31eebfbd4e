// Client identities: capturing the sender of a control request, acting with
// its rights in a system worker thread, and deciding whether it may manage a
// disk. PASSIVE_LEVEL unless a routine says otherwise; no locks.
//
// The driver's work runs in system worker threads, which act as the system.
// Opening an image as the system would let any client mount a file it could
// not open itself, so the sender's identity is captured in the sender's own
// thread and impersonated around the open, with the access check forced.
#include "driver/driver_routines.h"

#define MAROVEL_TAG_SDDL 0x4C444453  // 'SDDL': a disk's security descriptor text

// Captures the identity the calling thread acts with. On failure the client
// stays not captured.
NTSTATUS CaptureClient(PMAROVEL_CLIENT Client)
{
    PAGED_CODE();

    SECURITY_QUALITY_OF_SERVICE qos;
    RtlZeroMemory(&qos, sizeof(qos));
    qos.Length = sizeof(qos);
    qos.ImpersonationLevel = SecurityImpersonation;
    qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
    qos.EffectiveOnly = FALSE;

    Client->Captured = FALSE;
    NTSTATUS status = SeCreateClientSecurity(PsGetCurrentThread(), &qos, FALSE, &Client->Security);
    if (NT_SUCCESS(status)) {
        Client->Captured = TRUE;
    }
    return status;
}

// Releases a captured identity; a client that was never captured, or was
// handed on, has nothing to release. Up to DISPATCH_LEVEL.
VOID ReleaseClient(PMAROVEL_CLIENT Client)
{
    if (Client->Captured) {
        SeDeleteClientSecurity(&Client->Security);
        Client->Captured = FALSE;
    }
}

// Makes the calling system thread act as the client until RevertClient. A
// client that was not captured is the driver's own use: the thread stays
// the system.
NTSTATUS ImpersonateClient(PMAROVEL_CLIENT Client)
{
    PAGED_CODE();

    if (Client == NULL || !Client->Captured) {
        return STATUS_SUCCESS;
    }
    return SeImpersonateClientEx(&Client->Security, NULL);
}

VOID RevertClient(PMAROVEL_CLIENT Client)
{
    PAGED_CODE();

    if (Client != NULL && Client->Captured) {
        PsRevertToSelf();
    }
}

// TRUE when the two captured identities are the same user.
static BOOLEAN SameUser(const MAROVEL_CLIENT* First, const MAROVEL_CLIENT* Second)
{
    PAGED_CODE();

    PVOID firstUser = NULL;
    PVOID secondUser = NULL;
    BOOLEAN same = FALSE;

    if (!NT_SUCCESS(SeQueryInformationToken(First->Security.ClientToken, TokenUser, &firstUser))) {
        return FALSE;
    }
    if (NT_SUCCESS(SeQueryInformationToken(Second->Security.ClientToken, TokenUser, &secondUser))) {
        same = RtlEqualSid(((PTOKEN_USER)firstUser)->User.Sid, ((PTOKEN_USER)secondUser)->User.Sid);
        ExFreePool(secondUser);
    }
    ExFreePool(firstUser);
    return same;
}

// Only the client that mounted a disk, an administrator or the system may
// unmount it. A request without a captured sender is the driver's own.
BOOLEAN ClientMayManage(const MAROVEL_CLIENT* Requester, const MAROVEL_CLIENT* Owner)
{
    PAGED_CODE();

    if (Requester == NULL || !Requester->Captured) {
        return TRUE;
    }
    if (SeTokenIsAdmin(Requester->Security.ClientToken)) {
        return TRUE;
    }
    if (!Owner->Captured) {
        return FALSE;
    }
    return SameUser(Requester, Owner);
}

// TRUE when the client's drive letters are names of its own, in the DOS
// devices of its logon session, as an ordinary user's drive mappings are.
// Administrators and the system make global names, which every user sees;
// so does the driver's own use (no captured client).
BOOLEAN ClientHasOwnDosDevices(const MAROVEL_CLIENT* Client)
{
    PAGED_CODE();

    if (Client == NULL || !Client->Captured) {
        return FALSE;
    }
    return SeTokenIsAdmin(Client->Security.ClientToken) ? FALSE : TRUE;
}

// The LUID of the captured client's logon session, which names the
// directory of its own DOS devices.
NTSTATUS QueryClientLogonId(const MAROVEL_CLIENT* Client, PLUID LogonId)
{
    PAGED_CODE();

    return SeQueryAuthenticationIdToken(Client->Security.ClientToken, LogonId);
}

// Forms the security descriptor of a new disk: the system and administrators
// as for every disk, and the mounting client in place of everyone, so raw
// access to the disk is the owner's and not every user's. The text is in
// pool memory that FreeDiskSecurityDescriptor releases.
NTSTATUS BuildDiskSecurityDescriptor(const MAROVEL_CLIENT* Requester, PUNICODE_STRING Sddl)
{
    PAGED_CODE();

    const SIZE_T bufferSize = MAROVEL_NAME_BUFFER_CHARS * sizeof(WCHAR);
    PWCHAR buffer = (PWCHAR)ExAllocatePoolWithTag(PagedPool, bufferSize, MAROVEL_TAG_SDDL);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status;
    if (Requester == NULL || !Requester->Captured) {
        status = RtlStringCbCopyW(buffer, bufferSize, L"D:P(A;;GA;;;SY)(A;;GRGWGXSD;;;BA)");
    } else {
        PVOID user = NULL;
        status = SeQueryInformationToken(Requester->Security.ClientToken, TokenUser, &user);
        if (!NT_SUCCESS(status)) {
            goto FreeBuffer;
        }
        UNICODE_STRING sidText;
        status = RtlConvertSidToUnicodeString(&sidText, ((PTOKEN_USER)user)->User.Sid, TRUE);
        ExFreePool(user);
        if (!NT_SUCCESS(status)) {
            goto FreeBuffer;
        }
        // The SID text is counted, not NUL-terminated: copy it in place.
        status = RtlStringCbCopyW(buffer, bufferSize, L"D:P(A;;GA;;;SY)(A;;GRGWGXSD;;;BA)(A;;GRGWGXSD;;;");
        SIZE_T used = 0;
        if (NT_SUCCESS(status)) {
            status = RtlStringCchLengthW(buffer, MAROVEL_NAME_BUFFER_CHARS, &used);
        }
        SIZE_T sidChars = sidText.Length / sizeof(WCHAR);
        if (NT_SUCCESS(status) && used + sidChars + 2 > MAROVEL_NAME_BUFFER_CHARS) {
            status = STATUS_BUFFER_OVERFLOW;
        }
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(buffer + used, sidText.Buffer, sidText.Length);
            buffer[used + sidChars] = L')';
            buffer[used + sidChars + 1] = L'\0';
        }
        RtlFreeUnicodeString(&sidText);
    }
    if (!NT_SUCCESS(status)) {
        goto FreeBuffer;
    }

    RtlInitUnicodeString(Sddl, buffer);
    return STATUS_SUCCESS;

FreeBuffer:
    ExFreePoolWithTag(buffer, MAROVEL_TAG_SDDL);
    return status;
}

VOID FreeDiskSecurityDescriptor(PUNICODE_STRING Sddl)
{
    PAGED_CODE();

    if (Sddl->Buffer != NULL) {
        ExFreePoolWithTag(Sddl->Buffer, MAROVEL_TAG_SDDL);
        Sddl->Buffer = NULL;
    }
}
