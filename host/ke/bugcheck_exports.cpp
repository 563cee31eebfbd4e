// The platform's own ways of stopping the system: KeBugCheckEx and the
// fast-fail of the list integrity checks. Any IRQL. Neither consults the
// fault plan: stopping cannot fail, and a stop is never worth delaying.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/ke/bugcheck.h"
#include "nt_base.h"

namespace {

const char* FastFailName(ULONG code)
{
    switch (code) {
    case FAST_FAIL_CORRUPT_LIST_ENTRY: return "FAST_FAIL_CORRUPT_LIST_ENTRY";
    default: return "FAST_FAIL_UNKNOWN";
    }
}

}  // namespace

extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                                   ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4)
{
    char text[160];
    std::snprintf(text, sizeof(text), "KeBugCheckEx(0x%llX, 0x%llX, 0x%llX, 0x%llX)", BugCheckParameter1,
                  BugCheckParameter2, BugCheckParameter3, BugCheckParameter4);
    host::BugCheck(BugCheckCode, text);
}

extern "C" VOID NTAPI RtlFailFast(ULONG Code)
{
    // The real platform raises a fast-fail exception that no handler can
    // catch; the process ends at once. Abort is the host's equivalent.
    std::string line = "*** FAST FAIL code " + std::to_string(Code) + " (" + FastFailName(Code) + ")\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}
