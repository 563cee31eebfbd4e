// Stops for framework misuse: the framework's verifier stops the system with
// WDF_VIOLATION when a driver breaks one of its rules (a request completed
// twice, a handle used after its object is gone), naming what went wrong.
#pragma once

#include <string>
#include <string_view>

#include "kmdf.h"

namespace host::kmdf {

[[noreturn]] void Violation(std::string_view routine, std::string_view what);

// "0xffffa00000000124".
std::string FormatHandle(const void* handle);

}  // namespace host::kmdf
