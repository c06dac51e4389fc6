#include "common/memory_helpers.h"

#include "common/byte_fields.h"

VOID *ZeroFill(VOID *Buffer, UINTN Length) {
  UINT8 *at = (UINT8 *)Buffer;
  for (; Length >= 8; Length -= 8, at += 8) *(UNALIGNED_UINT64 *)at = 0;
  for (; Length > 0; --Length) *at++ = 0;
  return Buffer;
}

VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *to = (UINT8 *)Destination;
  const UINT8 *from = (const UINT8 *)Source;
  UINTN source = (UINTN)Source;
  UINTN destination = (UINTN)Destination;
  if (source < destination && destination - source < Length) {
    while (Length > 0) {
      --Length;
      to[Length] = from[Length];
    }
    return Destination;
  }
  // Forwards is safe for a source above the destination: each eight-byte load happens before
  // the store that could reach into it.
  for (; Length >= 8; Length -= 8, to += 8, from += 8)
    *(UNALIGNED_UINT64 *)to = *(const UNALIGNED_UINT64 *)from;
  for (; Length > 0; --Length) *to++ = *from++;
  return Destination;
}

VOID *FillBytes(VOID *Buffer, UINTN Length, UINTN Value) {
  UINT8 *at = (UINT8 *)Buffer;
  for (; Length > 0; --Length) *at++ = (UINT8)Value;
  return Buffer;
}
