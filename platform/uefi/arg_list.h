// Argument lists for the formatters: every argument occupies one 64-bit slot, taken in order.
// The variadic entries pack their arguments at the call site; the engines read slots in order
// and get 0 for any slot past the last one passed, so a format that asks for more arguments
// than it was given can never read stray memory.
#pragma once

#include "base.h"

struct ArgList {
  const UINT64 *Slots;
  UINTN Count;
  UINTN Next;

  UINT64 NextSlot() {
    if (Next >= Count) return 0;
    return Slots[Next++];
  }
};

namespace arg_detail {

template <typename T>
constexpr UINT64 ToSlot(T *value) {
  return (UINT64)(UINTN)value;
}
inline constexpr UINT64 ToSlot(decltype(nullptr)) { return 0; }
// Integers and enumerations; pointers take the more specialised overload above.
template <typename T>
constexpr UINT64 ToSlot(T value) {
  // Signed values are widened with their sign, as a 64-bit stack slot would hold them.
  return (UINT64)(INT64)value;
}

}  // namespace arg_detail

// Holds the slots of one call; lives on the caller's stack for the duration of the call.
template <UINTN N>
struct ArgSlots {
  UINT64 Slots[N == 0 ? 1 : N];
  ArgList List() const { return ArgList{Slots, N, 0}; }
};

template <typename... Args>
constexpr ArgSlots<sizeof...(Args)> PackArgs(Args... args) {
  return ArgSlots<sizeof...(Args)>{{arg_detail::ToSlot(args)...}};
}
