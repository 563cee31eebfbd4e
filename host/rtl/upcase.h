// Upper-casing of UTF-16 code units, the one table behind
// RtlUpcaseUnicodeChar and every case-insensitive comparison in the host
// (object names, drive letters).
#pragma once

namespace host::rtl {

// The simple upper-case mapping of ASCII, Latin-1, Latin Extended-A, basic
// Greek and basic Cyrillic letters; every other code unit is its own
// upper case.
//
// Divergence: the real platform upper-cases through a table covering all of
// the Basic Multilingual Plane. Names the driver and its clients use are
// ASCII; the ranges above cover the European letters a host path may hold.
char16_t Upcase(char16_t c);

}  // namespace host::rtl
