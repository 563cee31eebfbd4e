// Pool memory. Declarations only.
#pragma once

#include "nt_base.h"

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

// Allocates NumberOfBytes from the pool under Tag (a 32-bit value whose bytes
// in memory order spell the tag). Returns NULL when the pool cannot give the
// memory. Paged pool: IRQL <= APC_LEVEL; non-paged pool: IRQL <= DISPATCH_LEVEL.
// The memory's contents are undefined.
NTSYSAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);

// Frees memory from ExAllocatePoolWithTag. Tag must be the allocation's own
// tag, or 0 for any. IRQL <= DISPATCH_LEVEL.
NTSYSAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

#define ExFreePool(P) ExFreePoolWithTag((P), 0)
