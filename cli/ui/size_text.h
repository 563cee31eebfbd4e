// Sizes as people write them: 4096, 64K, 16M, 1G, 2T, with or without "iB"
// (all binary: K is 1024).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovel::ui {

// Nothing when the text is not a size or overflows 64 bits.
std::optional<uint64_t> ParseSize(std::string_view text);

// "16 MiB", "1.5 GiB", "4096 bytes".
std::string FormatSize(uint64_t bytes);

// "512.0 MiB/s".
std::string FormatRate(double bytesPerSecond);

}  // namespace marovel::ui
