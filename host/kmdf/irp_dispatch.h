// The framework's dispatch routine: every MajorFunction entry of a
// framework driver's DRIVER_OBJECT. Runs in the sender's thread.
#pragma once

#include "io.h"

namespace host::kmdf {

// Creates go to the device's file-create callback (or are completed at
// once when the device has none), cleanups and closes to its file callbacks
// and are completed here; reads, writes and device controls become requests
// for the caller-context callback or the default queue. Any other request
// is completed with STATUS_INVALID_DEVICE_REQUEST, and every request for a
// device whose framework object is gone with STATUS_INVALID_DEVICE_STATE
// (cleanups and closes with STATUS_SUCCESS: a handle can always be closed).
NTSTATUS DispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);

}  // namespace host::kmdf
