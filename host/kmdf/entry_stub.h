// The framework's entry stub (FxDriverEntry) and the unload it chains in.
#pragma once

#include "io.h"

namespace host::kmdf {

// The driver entry that the calling thread's next FxDriverEntry runs: the
// loader sets it around IoCreateDriver, which calls the stub in the same thread.
void SetNextDriverEntry(PDRIVER_INITIALIZE entry);

}  // namespace host::kmdf
