// Security: capturing a client's identity and impersonating it in a system
// thread. Declarations only.
#pragma once

#include "io.h"

typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3
} SECURITY_IMPERSONATION_LEVEL;

#define SECURITY_DYNAMIC_TRACKING ((BOOLEAN)TRUE)
#define SECURITY_STATIC_TRACKING  ((BOOLEAN)FALSE)

typedef struct _SECURITY_QUALITY_OF_SERVICE {
    ULONG Length;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    BOOLEAN ContextTrackingMode;
    BOOLEAN EffectiveOnly;
} SECURITY_QUALITY_OF_SERVICE, *PSECURITY_QUALITY_OF_SERVICE;

#define TOKEN_SOURCE_LENGTH 8

typedef struct _TOKEN_SOURCE {
    CHAR SourceName[TOKEN_SOURCE_LENGTH];
    LUID SourceIdentifier;
} TOKEN_SOURCE, *PTOKEN_SOURCE;

typedef struct _TOKEN_CONTROL {
    LUID TokenId;
    LUID AuthenticationId;
    LUID ModifiedId;
    TOKEN_SOURCE TokenSource;
} TOKEN_CONTROL, *PTOKEN_CONTROL;

// The caller allocates the context; SeCreateClientSecurity fills it.
typedef struct _SECURITY_CLIENT_CONTEXT {
    SECURITY_QUALITY_OF_SERVICE SecurityQos;
    PVOID ClientToken;
    BOOLEAN DirectlyAccessClientToken;
    BOOLEAN DirectAccessEffectiveOnly;
    BOOLEAN ServerIsRemote;
    TOKEN_CONTROL ClientTokenControl;
} SECURITY_CLIENT_CONTEXT, *PSECURITY_CLIENT_CONTEXT;

// The calling thread. Any IRQL.
NTSYSAPI PETHREAD NTAPI PsGetCurrentThread(VOID);

// Captures the identity that ClientThread acts with now (its impersonation
// or its process's), referenced in *ClientContext until SeDeleteClientSecurity.
// PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeCreateClientSecurity(PETHREAD ClientThread, PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                               BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext);

// Makes ServerThread (NULL: the calling thread) act with the captured
// identity until PsRevertToSelf. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread);

// Ends the calling thread's impersonation. PASSIVE_LEVEL.
NTSYSAPI VOID NTAPI PsRevertToSelf(VOID);

// Releases the identity captured by SeCreateClientSecurity. IRQL <= DISPATCH_LEVEL
// (a request's cleanup may run where the request is completed).
NTSYSAPI VOID NTAPI SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext);

// ---------------------------------------------------------------------------
// Tokens and SIDs.
typedef PVOID PACCESS_TOKEN;
typedef PVOID PSID;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    ULONG Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups } TOKEN_INFORMATION_CLASS;

// Returns the requested information of the token in memory from paged pool,
// which the caller frees with ExFreePool. Only TokenUser is implemented.
// PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeQueryInformationToken(PACCESS_TOKEN Token, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                PVOID* TokenInformation);

// TRUE when the token belongs to the system or an administrator. PASSIVE_LEVEL.
NTSYSAPI BOOLEAN NTAPI SeTokenIsAdmin(PACCESS_TOKEN Token);

// Writes the LUID of the logon session the token belongs to (its
// authentication ID). A logon
// session's own DOS devices are the object directory
// \Sessions\0\DosDevices\<HighPart as %08x>-<LowPart as %08x>. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeQueryAuthenticationIdToken(PACCESS_TOKEN Token, PLUID AuthenticationId);

// TRUE when the two SIDs are equal. PASSIVE_LEVEL.
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2);

// Writes the SID as "S-1-..." text. With AllocateDestinationString the
// buffer comes from paged pool and is freed with RtlFreeUnicodeString.
// PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI RtlConvertSidToUnicodeString(PUNICODE_STRING UnicodeString, PSID Sid,
                                                     BOOLEAN AllocateDestinationString);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
