// KORVID_ADDRESS_SANITIZER is defined when the code is built with
// AddressSanitizer (gcc says so by a macro, clang by a feature test), for
// tests that must do less, or otherwise, under it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KORVID_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVID_ADDRESS_SANITIZER
#endif
#endif
