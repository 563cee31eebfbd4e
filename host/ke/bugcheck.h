// Stopping the system. A bug check prints "*** STOP 0x<code> (<name>): <message>"
// to stderr and aborts the process, so death tests can match the code and the
// message.
#pragma once

#include <string_view>

#include "nt_base.h"

namespace host {

[[noreturn]] void BugCheck(ULONG code, std::string_view message);

// A call outside the implemented subset of the platform: loud, never a
// plausible answer.
[[noreturn]] void Unsupported(std::string_view routine, std::string_view what);

}  // namespace host
