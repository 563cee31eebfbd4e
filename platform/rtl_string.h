// Counted Unicode strings and the counted safe-string routines.
// Declarations only.
#pragma once

#include "nt_base.h"

typedef WCHAR* NTSTRSAFE_PWSTR;
typedef const WCHAR* NTSTRSAFE_PCWSTR;

// The largest destination the safe-string routines accept, in characters.
#define NTSTRSAFE_MAX_CCH 2147483647

// Makes a counted string of the NUL-terminated SourceString (NULL gives an
// empty string with no buffer): Length is its size in bytes without the NUL,
// MaximumLength with it. The string is not copied. Any IRQL for non-paged text.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Upper-case form of a UTF-16 code unit; code units without one are returned
// unchanged. Any IRQL.
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Compares two counted strings code unit by code unit, after upper-casing both
// when CaseInSensitive; a shorter string that is a prefix of the longer one is
// less. Returns < 0, 0 or > 0. PASSIVE_LEVEL.
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);

// The safe-string routines below always NUL-terminate the destination. Text
// that does not fit is cut to the destination size less one character and
// STATUS_BUFFER_OVERFLOW is returned. A destination of 0 characters or of more
// than NTSTRSAFE_MAX_CCH characters is refused with STATUS_INVALID_PARAMETER,
// the first character being set to NUL when there is room for it.

// Copies pszSrc into pszDest of cbDest bytes. Any IRQL for non-paged text.
NTSYSAPI NTSTATUS NTAPI RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, SIZE_T cbDest, NTSTRSAFE_PCWSTR pszSrc);

// Copies pszSrc into pszDest of cchDest characters. Any IRQL for non-paged text.
NTSYSAPI NTSTATUS NTAPI RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, SIZE_T cchDest, NTSTRSAFE_PCWSTR pszSrc);

// Formats into pszDest of cbDest bytes. The format knows %s (a NUL-terminated
// WCHAR string), %d (a signed 32-bit decimal) and %% only. PASSIVE_LEVEL.
NTSYSAPI NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, SIZE_T cbDest, NTSTRSAFE_PCWSTR pszFormat, ...);

// Length in characters of psz, looking at no more than cchMax characters;
// STATUS_INVALID_PARAMETER when no NUL is found within them.
NTSYSAPI NTSTATUS NTAPI RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength);
