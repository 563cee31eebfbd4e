// What every fuzz target checks after an input. A failed check prints what
// it found and aborts, which libFuzzer reports as a crash and saves the
// input that caused it.
#pragma once

#include <string>

namespace marovel::fuzz {

// Prints "fuzz check failed: <what>" and aborts.
[[noreturn]] void Fail(const std::string& what);

inline void Require(bool condition, const std::string& what)
{
    if (!condition) {
        Fail(what);
    }
}

// With the machine gone: no pool block under any tag, no CNG provider or
// key, no host file, no framework object and no system handle is left.
// Fails naming everything that is.
void RequireHostAccountingEmpty();

}  // namespace marovel::fuzz
