/*
 * Bounds-checked copies into and out of a buffer the object points to but does not allocate or
 * free.
 */
#include "host/kmdf/memory.h"

#include <cstring>

namespace host::kmdf {

Memory::Memory(void* buffer, std::size_t length, bool readOnly)
    : Object(ObjectKind::Memory), buffer_(buffer), length_(length), readOnly_(readOnly)
{
}

// With length 16 and offset 12, a count of 4 fits and 5 does not. Offset 16 passes only with count
// 0.
NTSTATUS Memory::CheckRange(std::size_t offset, std::size_t count) const
{
    // Written so that no sum can wrap.
    if (offset > length_ || count > length_ - offset) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Memory::CopyTo(std::size_t offset, void* destination, std::size_t count) const
{
    NTSTATUS status = CheckRange(offset, count);
    if (NT_SUCCESS(status)) {
        std::memcpy(destination, static_cast<const char*>(buffer_) + offset, count);
    }
    return status;
}

NTSTATUS Memory::CopyFrom(std::size_t offset, const void* source, std::size_t count)
{
    // Tested before the range, so a write to read-only memory gets this status even when it is
    // also out of bounds.
    if (readOnly_) {
        return STATUS_ACCESS_VIOLATION;
    }
    NTSTATUS status = CheckRange(offset, count);
    if (NT_SUCCESS(status)) {
        std::memcpy(static_cast<char*>(buffer_) + offset, source, count);
    }
    return status;
}

}  // namespace host::kmdf
