// Sizes as people write them, read as util-linux reads them: 4096, 64K
// (= 64KiB = 65536), 64KB (= 64000), 1.5G, up to E/EiB/EB. Suffixes ignore
// case; a fraction is taken when it makes a whole number of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marovel::ui {

struct ParsedSize {
    enum Result { Ok, NotASize, NotWholeBytes, TooLarge } result = NotASize;
    uint64_t bytes = 0;
};
ParsedSize ParseSize(std::string_view text);

// "16 MiB", "1.5 GiB", "4096 bytes".
std::string FormatSize(uint64_t bytes);

// "512.0 MiB/s".
std::string FormatRate(double bytesPerSecond);

}  // namespace marovel::ui
