// UTF-16 text on the host side: converting to and from the UTF-8 of host
// paths and messages, and viewing counted strings.
#pragma once

#include <string>
#include <string_view>

#include "nt_base.h"

namespace host {

// Malformed UTF-8 becomes U+FFFD, one per bad byte.
std::u16string FromUtf8(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// The characters of a counted string (Length / 2 of them; none without a buffer).
std::u16string_view View(const UNICODE_STRING& string);

}  // namespace host
