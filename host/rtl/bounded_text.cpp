/*
 * Builds NUL-terminated text in a caller's fixed buffer. A destination is first passed through
 * CheckDestination, then FormatInto or the caller appends to a BoundedText, and Finish writes the
 * NUL. The string and ASCII appends go through the one-character Append, which enforces the limit
 * and records a cut that Finish later reports.
 */
#include "host/rtl/bounded_text.h"

#include <cstdio>
#include <string>

#include "host/ke/bugcheck.h"
#include "host/rtl/utf16.h"
#include "rtl_string.h"

namespace host::rtl {

NTSTATUS CheckDestination(WCHAR* destination, std::size_t characters)
{
    if (characters == 0 || characters > NTSTRSAFE_MAX_CCH) {
        if (characters != 0) {
            destination[0] = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

bool BoundedText::Append(WCHAR c)
{
    if (truncated_) {
        return false;
    }
    // An exact fit is not a cut: with 5 characters the capacity is 4, so "abcd" succeeds and only
    // a fifth character sets the flag.
    if (length_ == capacity_) {
        truncated_ = true;
        return false;
    }
    destination_[length_++] = c;
    return true;
}

bool BoundedText::Append(const WCHAR* text)
{
    for (; *text != 0; ++text) {
        if (!Append(*text)) {
            return false;
        }
    }
    return true;
}

bool BoundedText::AppendAscii(const char* text)
{
    for (; *text != 0; ++text) {
        if (!Append(static_cast<WCHAR>(*text))) {
            return false;
        }
    }
    return true;
}

NTSTATUS BoundedText::Finish()
{
    destination_[length_] = 0;
    return truncated_ ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Append results are ignored on purpose of the loop's shape: after a cut the rest of the format is
// still walked, so an unsupported conversion there is still reported.
void FormatInto(BoundedText& text, const WCHAR* format, va_list arguments, const char* routine)
{
    for (const WCHAR* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            text.Append(*p);
            continue;
        }
        WCHAR conversion = p[1];
        if (conversion == u'%') {
            text.Append(u'%');
        } else if (conversion == u's') {
            const WCHAR* argument = va_arg(arguments, const WCHAR*);
            // The platform's formatter prints a NULL string as "(null)".
            if (argument == nullptr) {
                text.AppendAscii("(null)");
            } else {
                text.Append(argument);
            }
        } else if (conversion == u'd') {
            int argument = va_arg(arguments, int);
            // The longest int, "-2147483648", takes 12 bytes with its NUL.
            char digits[16];
            std::snprintf(digits, sizeof(digits), "%d", argument);
            text.AppendAscii(digits);
        } else {
            // Flags, widths, precisions and other conversions are not in the
            // subset; a formatter that skipped them would print plausible text.
            std::u16string rest(p, p + (conversion == 0 ? 1 : 2));
            Unsupported(routine, "the format conversion \"" + ToUtf8(rest) + "\" (only %s, %d and %% are implemented)");
        }
        // Steps onto the conversion letter; the loop's own increment then passes it.
        ++p;
    }
}

}  // namespace host::rtl
