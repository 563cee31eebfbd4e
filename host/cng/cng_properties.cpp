// Handing property values to callers.
#include "host/cng/cng_properties.h"

#include <cstring>

namespace host::cng {

std::u16string_view TextOf(LPCWSTR text)
{
    if (text == nullptr) {
        return {};
    }
    return std::u16string_view(text);
}

NTSTATUS ReturnProperty(const void* value, ULONG size, PUCHAR output, ULONG outputLength, ULONG* result)
{
    if (result == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *result = size;
    if (output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (outputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(output, value, size);
    return STATUS_SUCCESS;
}

NTSTATUS ReturnChainingModeCbc(PUCHAR output, ULONG outputLength, ULONG* result)
{
    // The value goes out with its NUL, as it came in.
    static constexpr char16_t kValue[] = u"ChainingModeCBC";
    return ReturnProperty(kValue, sizeof(kValue), output, outputLength, result);
}

}  // namespace host::cng
