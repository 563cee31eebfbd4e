// Memory objects. IRQL <= DISPATCH_LEVEL.
#include "kmdf.h"

#include <memory>

#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/kmdf/memory.h"
#include "host/kmdf/object_table.h"

using host::kmdf::ObjectKind;
using host::kmdf::ObjectTable;

// The order of checks decides what a caller sees: IRQL first, then a planned fault, then the
// handle, then the arguments. A bad handle is thus reported even when Buffer is null as well.
extern "C" NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                                          size_t NumBytesToCopyTo)
{
    const char* routine = "WdfMemoryCopyToBuffer";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    auto memory = ObjectTable::Instance().Get<host::kmdf::Memory>(SourceMemory, ObjectKind::Memory, routine);
    // A zero count is refused here, although the range check behind CopyTo would let it pass.
    if (Buffer == nullptr || NumBytesToCopyTo == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return memory->CopyTo(SourceOffset, Buffer, NumBytesToCopyTo);
}

// Checks in the same order as the copy out. A null Buffer or zero count gives
// STATUS_INVALID_PARAMETER even for read-only memory, since CopyFrom tests that only afterwards.
extern "C" NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                            PVOID Buffer, size_t NumBytesToCopyFrom)
{
    const char* routine = "WdfMemoryCopyFromBuffer";
    host::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    NTSTATUS status;
    if (host::fault::ShouldFail(routine, &status)) {
        return status;
    }
    auto memory =
        ObjectTable::Instance().Get<host::kmdf::Memory>(DestinationMemory, ObjectKind::Memory, routine);
    if (Buffer == nullptr || NumBytesToCopyFrom == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return memory->CopyFrom(DestinationOffset, Buffer, NumBytesToCopyFrom);
}
