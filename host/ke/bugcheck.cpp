// Bug checks and the loud refusal of calls outside the implemented subset.
// Both stop the process at once: a real system stops too, and a test expects
// the stop with a death test that matches the printed code.
#include "host/ke/bugcheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ke.h"

namespace host {
namespace {

const char* BugCheckName(ULONG code)
{
    switch (code) {
    case IRQL_NOT_GREATER_OR_EQUAL: return "IRQL_NOT_GREATER_OR_EQUAL";
    case IRQL_NOT_LESS_OR_EQUAL: return "IRQL_NOT_LESS_OR_EQUAL";
    case MULTIPLE_IRP_COMPLETE_REQUESTS: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case BAD_POOL_CALLER: return "BAD_POOL_CALLER";
    case DRIVER_VERIFIER_DETECTED_VIOLATION: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case DRIVER_IRQL_NOT_LESS_OR_EQUAL: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    case WDF_VIOLATION: return "WDF_VIOLATION";
    case WORKER_THREAD_RETURNED_AT_BAD_IRQL: return "WORKER_THREAD_RETURNED_AT_BAD_IRQL";
    case UNSUPPORTED_PLATFORM_CALL: return "UNSUPPORTED_PLATFORM_CALL";
    default: return "UNKNOWN_BUG_CHECK";
    }
}

}  // namespace

void BugCheck(ULONG code, std::string_view message)
{
    // One write of the whole line, so that lines from threads stopping at the
    // same moment do not interleave.
    std::string line = "*** STOP ";
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", code);
    line += hex;
    line += " (";
    line += BugCheckName(code);
    line += "): ";
    line += message;
    line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void Unsupported(std::string_view routine, std::string_view what)
{
    std::string message(routine);
    message += ": ";
    message += what;
    message += " is outside the subset the host implements";
    BugCheck(UNSUPPORTED_PLATFORM_CALL, message);
}

}  // namespace host
