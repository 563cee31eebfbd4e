// Which sanitizer the test binary was built with. The long reliability runs
// (crash rounds, soak) run once in the plain build; the sanitizer builds
// skip them, or run the part the thread sanitizer is there for, and say so.
#pragma once

namespace marovel::test {

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizer = "thread";
#else
constexpr const char* kSanitizer = nullptr;
#endif

}  // namespace marovel::test
