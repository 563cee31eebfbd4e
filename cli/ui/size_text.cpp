/*
 * Turns written sizes into byte counts and byte counts into readable text. Parsing works in
 * 128-bit integers, so a fraction is either exact or refused, never rounded. Formatting goes
 * through double and may round to one decimal. The functions share no state.
 */
#include "cli/ui/size_text.h"

#include <cctype>
#include <cstdio>

namespace marovel::ui {

ParsedSize ParseSize(std::string_view text)
{
    // The number: digits, optionally a point and more digits, read exactly
    // as numerator / 10^decimals.
    size_t at = 0;
    unsigned __int128 numerator = 0;
    unsigned __int128 denominator = 1;
    size_t digits = 0;
    size_t whole = 0;  // digits before the point
    bool point = false;
    // Checked before each multiplication by 10: a value below 2^100 stays below 2^104 afterwards,
    // so 128 bits cannot overflow however many digits come.
    constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(1) << 100;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        ++digits;
        whole += point ? 0 : 1;
        if (numerator >= kCap || (point && denominator >= kCap)) {
            return {ParsedSize::TooLarge, 0};
        }
        numerator = numerator * 10 + static_cast<unsigned>(c - '0');
        if (point) {
            denominator *= 10;
        }
    }
    // A digit is needed before the point and one right after it: ".5", "1." and "1.K" are not
    // sizes. A nonzero whole also means at is at least 1, so text[at - 1] exists.
    if (whole == 0 || (point && text[at - 1] == '.')) {
        return {};
    }
    std::string suffix;
    for (char c : text.substr(at)) {
        suffix.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    unsigned __int128 factor = 1;
    if (!(suffix.empty() || suffix == "B")) {
        const std::string units = "KMGTPE";
        // The position in units is the power less one: K is 0 and multiplies once, G is 2 and
        // multiplies three times. A second point, as in "1.2.3", lands here as a suffix and is not
        // found.
        size_t unit = units.find(suffix[0]);
        std::string rest = suffix.substr(1);
        if (unit == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) {
            return {};
        }
        // K and KiB are 1024, KB is 1000, as util-linux has it.
        const unsigned base = rest == "B" ? 1000 : 1024;
        for (size_t i = 0; i <= unit; ++i) {
            factor *= base;
        }
    }
    // Dividing the cap tests the product without computing it, so the multiplication below cannot
    // overflow. Zero is let through first, as it cannot be a divisor.
    if (numerator != 0 && factor > kCap / numerator) {
        return {ParsedSize::TooLarge, 0};
    }
    unsigned __int128 scaled = numerator * factor;
    // "1.5G" is 15 * 1024^3 / 10 = 1610612736, a whole number. "0.3K" is 3 * 1024 / 10, which
    // leaves a remainder and is refused.
    if (scaled % denominator != 0) {
        return {ParsedSize::NotWholeBytes, 0};
    }
    scaled /= denominator;
    // "15E" still fits in 64 bits; "16E" is 2^64, one more than the largest value.
    if (scaled > UINT64_MAX) {
        return {ParsedSize::TooLarge, 0};
    }
    return {ParsedSize::Ok, static_cast<uint64_t>(scaled)};
}

std::string FormatSize(uint64_t bytes)
{
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    // Starts at -1 because the first division by 1024 leads to kUnits[0], KiB; the early return
    // above ensures there is at least one.
    int unit = -1;
    double value = static_cast<double>(bytes);
    uint64_t whole = bytes;
    bool exact = true;
    while (value >= 1024 && unit < 5) {
        // exact stays true only while no division leaves a remainder. 16777216 gives "16 MiB" from
        // whole; 1536 leaves 512 and gives "1.5 KiB" from value.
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

// Unlike FormatSize, it has plain B/s as its first unit and keeps one decimal throughout: 5242880
// gives "5.0 MiB/s". Rates beyond the last unit stay in TiB/s.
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
