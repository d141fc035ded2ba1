// Whether this program runs under AddressSanitizer. The compilers say so for code they
// instrument; code that is only linked with the runtime (the tests of a sanitizer tree) is told
// by VL_ASAN_RUNTIME.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(VL_ASAN_RUNTIME)
#define VL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(VL_ADDRESS_SANITIZER)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
