// The buffers of a device or file-system control, attached to its IRP as the
// control code's transfer method asks. Shared by the handle path and
// IoBuildDeviceIoControlRequest.
#pragma once

#include "io.h"

namespace host::io {

// Fills location->Parameters.DeviceIoControl (FileSystemControl has the same
// layout) and the IRP's buffers:
//   METHOD_BUFFERED: one system buffer of the larger length, the input copied
//     in; on completion min(Information, outputLength) bytes go back to
//     `output` and become Information. No buffer when both lengths are 0.
//   METHOD_IN_DIRECT / METHOD_OUT_DIRECT: the input in the system buffer, the
//     output described by an MDL.
//   METHOD_NEITHER: Type3InputBuffer and UserBuffer are the caller's.
void AttachControlBuffers(PIRP irp, PIO_STACK_LOCATION location, ULONG code, const void* input, ULONG inputLength,
                          void* output, ULONG outputLength);

}  // namespace host::io
