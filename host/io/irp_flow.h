// Passing IRPs down and completing them: the host-internal forms of
// IofCallDriver and IofCompleteRequest, for host code (the framework among it)
// that must not be counted as the driver's calls, and the I/O manager's
// synchronous send.
#pragma once

#include "io.h"

namespace host::io {

// STATUS_MORE_PROCESSING_REQUIRED: a completion routine keeps the IRP.
constexpr NTSTATUS kStatusMoreProcessingRequired = static_cast<NTSTATUS>(0xC0000016L);

// Advances the IRP to its next stack location, which becomes `device`'s, and
// calls the device's driver for the location's major function. Any IRQL up to
// DISPATCH_LEVEL; the driver runs at the caller's.
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp);

// Completes the IRP with the status in IoStatus: completion routines from the
// current location upwards, then buffered output copied back, *UserIosb set,
// UserEvent signalled, and the IRP freed when the I/O manager owns it. A
// second completion bug-checks MULTIPLE_IRP_COMPLETE_REQUESTS.
void CompleteRequest(PIRP irp);

// The framework's sequential queue holds `irp` behind another request: its
// issuer, waiting in SendAndWait for a completion a whole request or more
// away, spins politely (host/io/irp_block.h). Any thread and IRQL.
void NoteQueuedBehind(PIRP irp);

// Sends an IRP of the issuing thread (IssuedIrp) and waits for its final
// completion. Returns the driver's status, or the completion status when the
// driver returned STATUS_PENDING.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp);

}  // namespace host::io
