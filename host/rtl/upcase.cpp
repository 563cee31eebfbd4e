#include "host/rtl/upcase.h"

namespace host::rtl {
namespace {

// In a run where upper and lower case alternate, the lower case is the upper
// plus one; `upperIsEven` says which parity the upper case letters have.
char16_t UpcaseAlternating(char16_t c, bool upperIsEven)
{
    bool isEven = (c % 2) == 0;
    return isEven == upperIsEven ? c : static_cast<char16_t>(c - 1);
}

}  // namespace

char16_t Upcase(char16_t c)
{
    if (c < 0x80) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    }
    if (c < 0x100) {
        if (c == 0xB5) {
            return 0x39C;  // micro sign: Greek capital mu
        }
        if (c == 0xFF) {
            return 0x178;  // y with diaeresis
        }
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {  // 0xF7 is the division sign
            return static_cast<char16_t>(c - 0x20);
        }
        return c;  // 0xDF sharp s has no single upper-case unit
    }
    if (c < 0x180) {
        if (c == 0x131) {
            return u'I';  // dotless i
        }
        if (c == 0x17F) {
            return u'S';  // long s
        }
        if (c <= 0x137) {
            return UpcaseAlternating(c, true);
        }
        if (c >= 0x139 && c <= 0x148) {
            return UpcaseAlternating(c, false);
        }
        if (c >= 0x14A && c <= 0x177) {
            return UpcaseAlternating(c, true);
        }
        if (c >= 0x179 && c <= 0x17E) {
            return UpcaseAlternating(c, false);
        }
        return c;
    }
    switch (c) {  // Greek letters with tonos
    case 0x3AC: return 0x386;
    case 0x3AD: return 0x388;
    case 0x3AE: return 0x389;
    case 0x3AF: return 0x38A;
    case 0x3CC: return 0x38C;
    case 0x3CD: return 0x38E;
    case 0x3CE: return 0x38F;
    case 0x3C2: return 0x3A3;  // final sigma
    default: break;
    }
    if ((c >= 0x3B1 && c <= 0x3C1) || (c >= 0x3C3 && c <= 0x3CB)) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x430 && c <= 0x44F) {
        return static_cast<char16_t>(c - 0x20);
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    if (c >= 0x460 && c <= 0x481) {
        return UpcaseAlternating(c, true);
    }
    return c;
}

}  // namespace host::rtl
