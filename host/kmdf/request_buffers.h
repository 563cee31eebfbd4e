// Where a request's data is: the buffer the I/O manager placed for it, by
// the request's kind, the device's I/O type and the control code's method.
#pragma once

#include <cstddef>

#include "kmdf.h"

namespace host::kmdf {

enum class BufferDirection { Input, Output };

struct RequestBuffer {
    void* address = nullptr;
    std::size_t length = 0;
    bool readOnly = false;
};

// The request's buffer in `direction`:
// - read (output) and write (input): the system buffer of a buffered device,
//   the MDL's system address of a direct one, the caller's buffer of a
//   neither device when the request comes from kernel mode; Length bytes;
// - device control: input in the system buffer (METHOD_BUFFERED and the
//   direct methods), output in the system buffer (METHOD_BUFFERED) or the
//   MDL (direct methods), with the lengths of the stack location.
// STATUS_BUFFER_TOO_SMALL when the request has no such buffer (length 0 or
// no memory); STATUS_INVALID_DEVICE_REQUEST when its kind has none in that
// direction or keeps it where only the caller may touch it (METHOD_NEITHER,
// a neither device's user-mode request).
NTSTATUS FindRequestBuffer(PIRP irp, const IO_STACK_LOCATION& stack, WDF_DEVICE_IO_TYPE ioType,
                           BufferDirection direction, RequestBuffer* buffer);

}  // namespace host::kmdf
