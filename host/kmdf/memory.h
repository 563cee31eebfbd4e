// Framework memory objects (WDFMEMORY) over a request's buffer: owned by the
// request, deleted when it is completed.
#pragma once

#include <cstddef>

#include "kmdf.h"
#include "host/kmdf/object.h"

namespace host::kmdf {

class Memory : public Object {
public:
    // `readOnly`: the driver may read but not write it (a write request's data).
    Memory(void* buffer, std::size_t length, bool readOnly);

    std::size_t length() const { return length_; }

    // STATUS_BUFFER_TOO_SMALL when [offset, offset + count) passes the end.
    NTSTATUS CopyTo(std::size_t offset, void* destination, std::size_t count) const;
    // STATUS_ACCESS_VIOLATION into read-only memory.
    NTSTATUS CopyFrom(std::size_t offset, const void* source, std::size_t count);

private:
    NTSTATUS CheckRange(std::size_t offset, std::size_t count) const;

    void* const buffer_;
    std::size_t const length_;
    bool const readOnly_;
};

}  // namespace host::kmdf
