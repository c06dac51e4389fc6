// Argument slots and values shared by the formatter tests.
#pragma once

#include <cstdint>

#include "uefi/base.h"

namespace format_test {

template <typename T>
UINT64 Ptr(const T *p) {
  return static_cast<UINT64>(reinterpret_cast<uintptr_t>(p));
}
inline UINT64 Signed(INT64 v) { return static_cast<UINT64>(v); }

inline const EFI_GUID kGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// Data1 with bit 31 set: a 32-bit conversion must not widen it with a sign.
inline const EFI_GUID kHighGuid = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};

}  // namespace format_test
