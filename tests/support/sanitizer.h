#pragma once
// VESK_SANITIZED is defined in a build under AddressSanitizer, with either compiler: its allocator
// and its slower runs change what some tests may expect.
#if defined(__SANITIZE_ADDRESS__)
#define VESK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_SANITIZED 1
#endif
#endif
