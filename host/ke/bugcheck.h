// Stopping the system. A bug check prints "*** STOP 0x<code> (<name>): <message>"
// to stderr and aborts the process, so death tests can match the code and the
// message.
#pragma once

#include <string_view>

#include "nt_base.h"

namespace host {

// Codes the host raises besides those platform/ke.h names.
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x00000009;           // raising to a lower IRQL
constexpr ULONG WORKER_THREAD_RETURNED_AT_BAD_IRQL = 0x000000E1;  // a work item left the IRQL raised
// Not a platform code: the host's stop for a call outside its subset.
constexpr ULONG UNSUPPORTED_PLATFORM_CALL = 0x484F5354;  // "HOST"

[[noreturn]] void BugCheck(ULONG code, std::string_view message);

// A call outside the implemented subset of the platform: loud, never a
// plausible answer.
[[noreturn]] void Unsupported(std::string_view routine, std::string_view what);

}  // namespace host
