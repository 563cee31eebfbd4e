// Counted Unicode strings: RtlInitUnicodeString and RtlUpcaseUnicodeChar
// (any IRQL), RtlCompareUnicodeString (PASSIVE_LEVEL).
#include "rtl_string.h"

#include "host/fault/fault_plan.h"
#include "host/ke/irql.h"
#include "host/rtl/upcase.h"
#include "ke.h"

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // Any IRQL: nothing to check.
    host::fault::Observe("RtlInitUnicodeString");
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T length = 0;
    while (SourceString[length] != 0) {
        ++length;
    }
    // A counted string holds at most 0xFFFE bytes: longer text is cut to the
    // largest even length that leaves room for the NUL, as the platform does.
    constexpr SIZE_T kMaxLength = 0xFFFC;
    SIZE_T bytes = length * sizeof(WCHAR);
    if (bytes > kMaxLength) {
        bytes = kMaxLength;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    // Any IRQL: nothing to check.
    host::fault::Observe("RtlUpcaseUnicodeChar");
    return host::rtl::Upcase(SourceCharacter);
}

extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive)
{
    host::RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCompareUnicodeString");
    host::fault::Observe("RtlCompareUnicodeString");
    USHORT count1 = String1->Length / sizeof(WCHAR);
    USHORT count2 = String2->Length / sizeof(WCHAR);
    USHORT common = count1 < count2 ? count1 : count2;
    for (USHORT i = 0; i < common; ++i) {
        WCHAR c1 = String1->Buffer[i];
        WCHAR c2 = String2->Buffer[i];
        if (CaseInSensitive) {
            c1 = host::rtl::Upcase(c1);
            c2 = host::rtl::Upcase(c2);
        }
        if (c1 != c2) {
            return static_cast<LONG>(c1) - static_cast<LONG>(c2);
        }
    }
    // Equal up to the shorter one's end: the shorter is less.
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}
