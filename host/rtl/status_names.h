// Status values by name, for messages and test output.
#pragma once

#include <string>

#include "nt_base.h"

namespace host {

// "STATUS_OBJECT_NAME_COLLISION" for every status platform/nt_base.h defines
// (STATUS_SUCCESS for 0); nullptr for any other value.
const char* StatusName(NTSTATUS status);

// "STATUS_OBJECT_NAME_COLLISION (0xC0000035)"; "0xC0001234" for a status
// without a name.
std::string FormatStatus(NTSTATUS status);

}  // namespace host
