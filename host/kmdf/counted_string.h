// A UNICODE_STRING over text the framework owns, for the WDM routines it
// calls with names it keeps.
#pragma once

#include <string>
#include <string_view>

#include "nt_base.h"

namespace host::kmdf {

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
