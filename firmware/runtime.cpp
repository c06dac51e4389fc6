// What the compiler may call behind the code's back in a freestanding image: the four memory
// functions it emits for block copies and clears, and on IA-32 the 64-bit division helpers.
// Linked into both images; nothing else may be left undefined.
//
// Built with -ffreestanding, so the byte loops below stay loops: the compiler does not turn them
// back into calls to the very functions they implement.
#include "uefi/base.h"

extern "C" {

void *memset(void *Buffer, int Value, UINTN Length) {
  UINT8 *bytes = (UINT8 *)Buffer;
  for (UINTN i = 0; i < Length; ++i) bytes[i] = (UINT8)Value;
  return Buffer;
}

void *memcpy(void *Destination, const void *Source, UINTN Length) {
  UINT8 *to = (UINT8 *)Destination;
  const UINT8 *from = (const UINT8 *)Source;
  for (UINTN i = 0; i < Length; ++i) to[i] = from[i];
  return Destination;
}

// Overlapping ranges: copies backwards when the destination lies above the source, so every
// source byte is read before it is overwritten.
void *memmove(void *Destination, const void *Source, UINTN Length) {
  UINT8 *to = (UINT8 *)Destination;
  const UINT8 *from = (const UINT8 *)Source;
  if (to > from && to < from + Length) {
    for (UINTN i = Length; i > 0; --i) to[i - 1] = from[i - 1];
  } else {
    for (UINTN i = 0; i < Length; ++i) to[i] = from[i];
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, UINTN Length) {
  const UINT8 *a = (const UINT8 *)Left;
  const UINT8 *b = (const UINT8 *)Right;
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

#if defined(__i386__)

// 64-bit division on IA-32. The compiler calls __aulldiv, __aullrem, __alldiv and __allrem with
// the dividend and divisor on the stack (low dword first); the helper pops its 16 bytes of
// arguments (stdcall) and returns the result in EDX:EAX. Each helper re-pushes its arguments and
// calls a plain C function below. 64-bit multiplication and shifts need no helper: the compiler
// emits them inline.
namespace {

// A divisor of zero faults the way a native DIV does (#DE), rather than yielding a made-up
// quotient.
[[noreturn]] void DivideByZero() {
  UINT32 low = 1, high = 0;
  asm volatile("divl %2" : "+a"(low), "+d"(high) : "r"(0u));
  __builtin_unreachable();
}

// Restoring division, one quotient bit per step. The partial remainder never exceeds the
// dividend bits taken so far, so it is below 2^63 before each shift and the shift cannot lose a
// bit, even for divisors above 2^63.
UINT64 DivideU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Divisor == 0) DivideByZero();
  if ((Dividend >> 32) == 0 && (Divisor >> 32) == 0) {
    *Remainder = (UINT32)Dividend % (UINT32)Divisor;
    return (UINT32)Dividend / (UINT32)Divisor;
  }
  UINT64 quotient = 0;
  UINT64 remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((Dividend >> bit) & 1);
    if (remainder >= Divisor) {
      remainder -= Divisor;
      quotient |= (UINT64)1 << bit;
    }
  }
  *Remainder = remainder;
  return quotient;
}

UINT64 Magnitude(INT64 Value) {
  return Value < 0 ? 0 - (UINT64)Value : (UINT64)Value;
}

}  // namespace

// The C halves, under fixed symbol names the helpers call.
extern "C" UINT64 FirmwareUnsignedDivide(UINT64 Dividend, UINT64 Divisor) asm("fw_udiv64");
extern "C" UINT64 FirmwareUnsignedRemainder(UINT64 Dividend, UINT64 Divisor) asm("fw_urem64");
extern "C" INT64 FirmwareSignedDivide(INT64 Dividend, INT64 Divisor) asm("fw_sdiv64");
extern "C" INT64 FirmwareSignedRemainder(INT64 Dividend, INT64 Divisor) asm("fw_srem64");

extern "C" UINT64 FirmwareUnsignedDivide(UINT64 Dividend, UINT64 Divisor) {
  UINT64 remainder;
  return DivideU64(Dividend, Divisor, &remainder);
}

extern "C" UINT64 FirmwareUnsignedRemainder(UINT64 Dividend, UINT64 Divisor) {
  UINT64 remainder;
  DivideU64(Dividend, Divisor, &remainder);
  return remainder;
}

// The quotient truncates towards zero; the remainder takes the dividend's sign.
extern "C" INT64 FirmwareSignedDivide(INT64 Dividend, INT64 Divisor) {
  UINT64 remainder;
  UINT64 quotient = DivideU64(Magnitude(Dividend), Magnitude(Divisor), &remainder);
  return (Dividend < 0) != (Divisor < 0) ? (INT64)(0 - quotient) : (INT64)quotient;
}

extern "C" INT64 FirmwareSignedRemainder(INT64 Dividend, INT64 Divisor) {
  UINT64 remainder;
  DivideU64(Magnitude(Dividend), Magnitude(Divisor), &remainder);
  return Dividend < 0 ? (INT64)(0 - remainder) : (INT64)remainder;
}

// On entry: return address, dividend low, dividend high, divisor low, divisor high. Four pushes
// of 16(%esp) copy the arguments in the same order for the C call.
#define FIRMWARE_STDCALL_DIVISION_HELPER(helper, core) \
  extern "C" __attribute__((naked)) void helper() {    \
    asm("pushl 16(%esp)\n\t"                           \
        "pushl 16(%esp)\n\t"                           \
        "pushl 16(%esp)\n\t"                           \
        "pushl 16(%esp)\n\t"                           \
        "call " core                                   \
        "\n\t"                                         \
        "addl $16, %esp\n\t"                           \
        "ret $16");                                    \
  }

extern "C" void UnsignedDivideHelper() asm("__aulldiv");
extern "C" void UnsignedRemainderHelper() asm("__aullrem");
extern "C" void SignedDivideHelper() asm("__alldiv");
extern "C" void SignedRemainderHelper() asm("__allrem");

FIRMWARE_STDCALL_DIVISION_HELPER(UnsignedDivideHelper, "fw_udiv64")
FIRMWARE_STDCALL_DIVISION_HELPER(UnsignedRemainderHelper, "fw_urem64")
FIRMWARE_STDCALL_DIVISION_HELPER(SignedDivideHelper, "fw_sdiv64")
FIRMWARE_STDCALL_DIVISION_HELPER(SignedRemainderHelper, "fw_srem64")

#endif  // __i386__
