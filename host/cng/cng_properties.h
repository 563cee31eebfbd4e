// Property names and values shared by providers and keys, and the one way a
// property value is handed out to a caller's buffer.
#pragma once

#include <string_view>

#include "cng.h"

namespace host::cng {

inline constexpr std::u16string_view kAesAlgorithm = u"AES";
inline constexpr std::u16string_view kChainingModeProperty = u"ChainingMode";
inline constexpr std::u16string_view kObjectLengthProperty = u"ObjectLength";
inline constexpr std::u16string_view kBlockLengthProperty = u"BlockLength";
inline constexpr std::u16string_view kChainModeCbc = u"ChainingModeCBC";

inline constexpr ULONG kAesBlockLength = 16;
inline constexpr ULONG kAes128KeyLength = 16;

// The NUL-terminated text of a LPCWSTR argument; empty for NULL.
std::u16string_view TextOf(LPCWSTR text);

// Copies a property value of `size` bytes to the caller: *result is the
// value's size; with no output buffer only the size is reported (the
// platform's way of asking how big a property is); STATUS_BUFFER_TOO_SMALL
// when the buffer is shorter than the value.
NTSTATUS ReturnProperty(const void* value, ULONG size, PUCHAR output, ULONG outputLength, ULONG* result);

// The chaining-mode value "ChainingModeCBC" with its NUL, as the property
// is read back.
NTSTATUS ReturnChainingModeCbc(PUCHAR output, ULONG outputLength, ULONG* result);

}  // namespace host::cng
