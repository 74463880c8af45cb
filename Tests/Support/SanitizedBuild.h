// Whether this test program runs under AddressSanitizer or ThreadSanitizer: such builds are several
// times slower, so the loop and process tests scale their counts down with it.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool bSanitizedBuild = true;
#else
inline constexpr bool bSanitizedBuild = false;
#endif
#else
inline constexpr bool bSanitizedBuild = false;
#endif
