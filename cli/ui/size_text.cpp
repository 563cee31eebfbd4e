#include "cli/ui/size_text.h"

#include <cctype>
#include <cstdio>

namespace marovel::ui {

std::optional<uint64_t> ParseSize(std::string_view text)
{
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    std::string suffix;
    for (char c : text.substr(digits)) {
        suffix.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    int shift = 0;
    if (suffix.empty() || suffix == "B") {
        shift = 0;
    } else {
        const std::string units = "KMGTPE";
        size_t unit = units.find(suffix[0]);
        std::string rest = suffix.substr(1);
        if (unit == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
            return std::nullopt;
        }
        shift = 10 * static_cast<int>(unit + 1);
    }
    if (shift != 0 && value > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

std::string FormatSize(uint64_t bytes)
{
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    int unit = -1;
    double value = static_cast<double>(bytes);
    uint64_t whole = bytes;
    bool exact = true;
    while (value >= 1024 && unit < 5) {
        exact = exact && whole % 1024 == 0;
        whole /= 1024;
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (exact) {
        std::snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(whole), kUnits[unit]);
    } else {
        std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

std::string FormatRate(double bytesPerSecond)
{
    static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    int unit = 0;
    while (bytesPerSecond >= 1024 && unit < 4) {
        bytesPerSecond /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", bytesPerSecond, kUnits[unit]);
    return text;
}

}  // namespace marovel::ui
