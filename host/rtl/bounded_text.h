// The destination of a safe-string routine: a buffer of a fixed number of
// characters that is always left NUL-terminated, text that does not fit being
// cut at size - 1 characters.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "nt_base.h"

namespace host::rtl {

// STATUS_INVALID_PARAMETER for a destination of 0 or more than
// NTSTRSAFE_MAX_CCH characters, its first character set to NUL when it has
// one; STATUS_SUCCESS otherwise.
NTSTATUS CheckDestination(WCHAR* destination, std::size_t characters);

// Characters in a destination of `bytes` bytes (an odd last byte holds none).
inline std::size_t CharactersInBytes(std::size_t bytes)
{
    return bytes / sizeof(WCHAR);
}

class BoundedText {
public:
    // `characters` has passed CheckDestination.
    BoundedText(WCHAR* destination, std::size_t characters) : destination_(destination), capacity_(characters - 1) {}

    // Returns false once the text no longer fits (nothing more is kept).
    bool Append(WCHAR c);
    bool Append(const WCHAR* text);
    bool AppendAscii(const char* text);

    // NUL-terminates; STATUS_BUFFER_OVERFLOW when anything was cut.
    NTSTATUS Finish();

private:
    WCHAR* destination_;
    std::size_t capacity_;  // characters before the NUL
    std::size_t length_ = 0;
    bool truncated_ = false;
};

// Formats `format` (%s, %d and %% only) with `arguments` into `text`.
// Anything else in the format is outside the subset: host::Unsupported,
// naming `routine`.
void FormatInto(BoundedText& text, const WCHAR* format, va_list arguments, const char* routine);

}  // namespace host::rtl
