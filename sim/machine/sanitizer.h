// Whether this build runs under AddressSanitizer, whichever compiler built it: GCC says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature. Firmware memory is guarded (red zones,
// the firmware stack's fiber switches) only when it does.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define BOARD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOARD_ASAN 1
#endif
#endif
