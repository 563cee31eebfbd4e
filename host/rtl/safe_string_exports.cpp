// The counted safe-string routines. The destination is always left
// NUL-terminated; text that does not fit is cut and reported as
// STATUS_BUFFER_OVERFLOW.
#include <cstdarg>
#include <string>

#include "host/fault/fault_plan.h"
#include "host/ke/bugcheck.h"
#include "host/ke/irql.h"
#include "host/rtl/bounded_text.h"
#include "ke.h"
#include "rtl_string.h"

namespace {

// The real routines dereference what they are given; a NULL string faults.
void RequireString(const WCHAR* string, const char* routine, const char* which)
{
    if (string == NULL) {
        host::Unsupported(routine, std::string("a NULL ") + which);
    }
}

NTSTATUS CopyInto(NTSTRSAFE_PWSTR destination, SIZE_T characters, NTSTRSAFE_PCWSTR source, const char* routine)
{
    NTSTATUS status = host::rtl::CheckDestination(destination, characters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RequireString(source, routine, "source string");
    host::rtl::BoundedText text(destination, characters);
    text.Append(source);
    return text.Finish();
}

}  // namespace

extern "C" NTSTATUS NTAPI RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, SIZE_T cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    // Any IRQL for non-paged text: nothing to check.
    NTSTATUS injected;
    if (host::fault::ShouldFail("RtlStringCbCopyW", &injected)) {
        return injected;
    }
    return CopyInto(pszDest, host::rtl::CharactersInBytes(cbDest), pszSrc, "RtlStringCbCopyW");
}

extern "C" NTSTATUS NTAPI RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, SIZE_T cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    // Any IRQL for non-paged text: nothing to check.
    NTSTATUS injected;
    if (host::fault::ShouldFail("RtlStringCchCopyW", &injected)) {
        return injected;
    }
    return CopyInto(pszDest, cchDest, pszSrc, "RtlStringCchCopyW");
}

extern "C" NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, SIZE_T cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlStringCbPrintfW");
    NTSTATUS injected;
    if (host::fault::ShouldFail("RtlStringCbPrintfW", &injected)) {
        return injected;
    }
    SIZE_T characters = host::rtl::CharactersInBytes(cbDest);
    NTSTATUS status = host::rtl::CheckDestination(pszDest, characters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RequireString(pszFormat, "RtlStringCbPrintfW", "format");
    host::rtl::BoundedText text(pszDest, characters);
    va_list arguments;
    va_start(arguments, pszFormat);
    host::rtl::FormatInto(text, pszFormat, arguments, "RtlStringCbPrintfW");
    va_end(arguments);
    return text.Finish();
}

extern "C" NTSTATUS NTAPI RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength)
{
    // Any IRQL for non-paged text: nothing to check.
    NTSTATUS injected;
    if (host::fault::ShouldFail("RtlStringCchLengthW", &injected)) {
        return injected;
    }
    SIZE_T length = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (psz != NULL && cchMax <= NTSTRSAFE_MAX_CCH) {
        while (length < cchMax && psz[length] != 0) {
            ++length;
        }
        if (length < cchMax) {
            status = STATUS_SUCCESS;
        }
    }
    if (pcchLength != NULL) {
        *pcchLength = NT_SUCCESS(status) ? length : 0;
    }
    return status;
}
