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
#define SECURITY_STATIC_TRACKING ((BOOLEAN)FALSE)

typedef struct _SECURITY_QUALITY_OF_SERVICE {
    ULONG Length;
    SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
    BOOLEAN ContextTrackingMode;
    BOOLEAN EffectiveOnly;
} SECURITY_QUALITY_OF_SERVICE, *PSECURITY_QUALITY_OF_SERVICE;

typedef struct _SECURITY_CLIENT_CONTEXT {
    SECURITY_QUALITY_OF_SERVICE SecurityQos;
    PVOID ClientToken;
    BOOLEAN DirectlyAccessClientToken;
    BOOLEAN DirectAccessEffectiveOnly;
    BOOLEAN ServerIsRemote;
} SECURITY_CLIENT_CONTEXT, *PSECURITY_CLIENT_CONTEXT;

// The calling thread. Any IRQL.
NTSYSAPI PETHREAD NTAPI PsGetCurrentThread(VOID);

// Captures the identity that ClientThread acts with now (its impersonation
// or its process's), referenced in *ClientContext until SeDeleteClientSecurity.
// PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeCreateClientSecurity(PETHREAD ClientThread,
                                               PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                               BOOLEAN RemoteSession,
                                               PSECURITY_CLIENT_CONTEXT ClientContext);

// Makes ServerThread (NULL: the calling thread) act with the captured
// identity until PsRevertToSelf. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS NTAPI SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext,
                                              PETHREAD ServerThread);

// Ends the calling thread's impersonation. PASSIVE_LEVEL.
NTSYSAPI VOID NTAPI PsRevertToSelf(VOID);

// Releases the identity captured by SeCreateClientSecurity. PASSIVE_LEVEL.
NTSYSAPI VOID NTAPI SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext);
