/*
 * Joins routine and reason into the "routine: what" text of a WDF_VIOLATION stop, and formats
 * handles for such texts.
 */
#include "host/kmdf/violation.h"

#include <cstdio>

#include "host/ke/bugcheck.h"

namespace host::kmdf {

void Violation(std::string_view routine, std::string_view what)
{
    std::string message(routine);
    message += ": ";
    message += what;
    BugCheck(WDF_VIOLATION, message);
}

std::string FormatHandle(const void* handle)
{
    // "0x", 16 digits and the terminator need 19 bytes.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(handle)));
    return text;
}

}  // namespace host::kmdf
