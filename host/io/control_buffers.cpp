// Control-request buffers by transfer method.
#include "host/io/control_buffers.h"

#include <algorithm>
#include <cstring>

#include "host/io/irp_block.h"

namespace host::io {

void AttachControlBuffers(PIRP irp, PIO_STACK_LOCATION location, ULONG code, const void* input, ULONG inputLength,
                          void* output, ULONG outputLength)
{
    location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    location->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    location->Parameters.DeviceIoControl.IoControlCode = code;
    irp->UserBuffer = output;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        ULONG length = std::max(inputLength, outputLength);
        auto* system = static_cast<unsigned char*>(AttachSystemBuffer(irp, length));
        if (inputLength != 0) {
            std::memcpy(system, input, inputLength);
        }
        // The rest is zeroed, so a driver that reports more than it wrote
        // hands back zeros, never bytes of an earlier request.
        if (length > inputLength) {
            std::memset(system + inputLength, 0, length - inputLength);
        }
        SetCopyBack(irp, output, outputLength);
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        void* system = AttachSystemBuffer(irp, inputLength);
        if (inputLength != 0) {
            std::memcpy(system, input, inputLength);
        }
        AttachMdl(irp, output, outputLength);
        break;
    }
    default:  // METHOD_NEITHER
        location->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        break;
    }
}

}  // namespace host::io
