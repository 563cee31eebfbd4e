// ExAllocatePoolWithTag and ExFreePoolWithTag.
#include "pool.h"

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/pool/pool_allocator.h"
#include "ke.h"

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    if (PoolType == PagedPool) {
        // Paged memory may have to be paged in, which cannot happen above APC_LEVEL.
        host::RequireIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)");
    }
    NTSTATUS injected;
    if (host::fault::ShouldFail("ExAllocatePoolWithTag", &injected)) {
        return NULL;
    }
    bool nonPaged;
    switch (PoolType) {
    case NonPagedPool:
    case NonPagedPoolNx: nonPaged = true; break;
    case PagedPool: nonPaged = false; break;
    default:
        host::Unsupported("ExAllocatePoolWithTag", "a pool type other than NonPagedPool, NonPagedPoolNx or PagedPool");
    }
    return host::pool::PoolAllocator::Instance().Allocate(nonPaged, NumberOfBytes, Tag);
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    // Paged pool is freed at IRQL <= APC_LEVEL only; the pool checks that once
    // it knows which pool P came from.
    host::RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePoolWithTag");
    host::fault::Observe("ExFreePoolWithTag");
    host::pool::PoolAllocator::Instance().Free(P, Tag);
}
