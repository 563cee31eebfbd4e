// Which sanitizer the test binary was built with. The long reliability runs
// (crash rounds, soak) run once in the plain build; the sanitizer builds
// skip them, or run the part the thread sanitizer is there for, and say so.
#pragma once

namespace marovel::test {

// gcc names the sanitizer with a macro, clang 14 only through __has_feature.
#if defined(__has_feature)
#define MAROVEL_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define MAROVEL_TEST_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || MAROVEL_TEST_HAS_FEATURE(address_sanitizer)
constexpr const char* kSanitizer = "address";
#elif defined(__SANITIZE_THREAD__) || MAROVEL_TEST_HAS_FEATURE(thread_sanitizer)
constexpr const char* kSanitizer = "thread";
#else
constexpr const char* kSanitizer = nullptr;
#endif

}  // namespace marovel::test
