// Little-endian integers in byte buffers, as every on-disk format of the
// image files stores them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace marovel::image {

template <typename T>
void PutLe(uint8_t* at, T value)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T GetLe(const uint8_t* at)
{
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace marovel::image
