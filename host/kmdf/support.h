// What every part of the framework uses: its stop for misuse and the
// counted strings it hands to WDM routines.
#pragma once

#include <string>
#include <string_view>

#include "kmdf.h"
#include "nt_base.h"

namespace host::kmdf {

// Stops for framework misuse: the framework's verifier stops the system with
// WDF_VIOLATION when a driver breaks one of its rules (a request completed
// twice, a handle used after its object is gone), naming what went wrong.
[[noreturn]] void Violation(std::string_view routine, std::string_view what);

// "0xffffa00000000124".
std::string FormatHandle(const void* handle);

// A UNICODE_STRING over text the framework owns, for the WDM routines it
// calls with names it keeps.
class CountedString {
public:
    explicit CountedString(std::u16string_view text) : text_(text)
    {
        string_.Length = static_cast<USHORT>(text_.size() * sizeof(WCHAR));
        string_.MaximumLength = string_.Length;
        string_.Buffer = text_.data();
    }
    CountedString(const CountedString&) = delete;
    CountedString& operator=(const CountedString&) = delete;

    PUNICODE_STRING get() { return &string_; }

private:
    std::u16string text_;
    UNICODE_STRING string_{};
};

}  // namespace host::kmdf
