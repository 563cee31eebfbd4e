// Strings in fixed fields of the wire records: a field holds the characters
// before its first NUL and never extends past its end. Pure routines with no
// platform calls, any IRQL.
#include "driver/driver_routines.h"

// Characters before the first NUL of Buffer, looking at no more than MaxChars.
ULONG CountChars(PCWSTR Buffer, ULONG MaxChars)
{
    ULONG chars = 0;
    while (chars < MaxChars && Buffer[chars] != L'\0') {
        chars++;
    }
    return chars;
}

// A counted string of a field's text, within the field's MaxChars. The text
// is not copied.
VOID InitFieldString(PUNICODE_STRING String, PCWSTR Field, ULONG MaxChars)
{
    String->Buffer = (PWSTR)Field;
    String->Length = (USHORT)(CountChars(Field, MaxChars) * sizeof(WCHAR));
    String->MaximumLength = String->Length;
}
