// Compact formatter: 8-bit format and 8-bit text, numbers in decimal or hexadecimal, GUIDs and
// status codes by their EFI_ names. Small and self-contained; the full print engine is separate.
#pragma once

#include "uefi/arg_list.h"
#include "uefi/base.h"

// Formats Format with the argument slots of Args into Destination. Size counts the terminator;
// Size 0 means no limit. Returns the number of characters written before the terminator, or -1
// (nothing written) when Destination or Format is null.
INT64 CompactPrintCore(CHAR8 *Destination, UINTN Size, const CHAR8 *Format, ArgList *Args);

// No size limit: the caller guarantees that the buffer holds the whole text and its terminator.
template <typename... Args>
INT64 CompactPrint(CHAR8 *Destination, const CHAR8 *Format, Args... args) {
  auto slots = PackArgs(args...);
  ArgList list = slots.List();
  return CompactPrintCore(Destination, 0, Format, &list);
}

// At most Size - 1 characters and the terminator; Size 0 means no limit.
template <typename... Args>
INT64 CompactPrintN(CHAR8 *Destination, UINTN Size, const CHAR8 *Format, Args... args) {
  auto slots = PackArgs(args...);
  ArgList list = slots.List();
  return CompactPrintCore(Destination, Size, Format, &list);
}

// Room NumberToText needs: the 20 digits of a 64-bit value, a sign and the terminator.
inline constexpr UINTN kCompactScratchSize = 22;

// Writes the digits of Value into Scratch least significant first (a '-' behind them for a
// negative decimal), then the terminator; returns the last character before the terminator.
// Base is 10 or 16 (any other base is taken as 10). A negative value in base 16 is shown as its
// 64-bit pattern when Is64 is TRUE and as its low 32 bits otherwise.
CHAR8 *NumberToText(INT64 Value, CHAR8 *Scratch, UINTN Base, BOOLEAN Is64);

// Reads an optionally signed decimal number after blanks and tabs, saturating at the signed
// 32-bit range. End (if not null) receives the first character not used.
INT32 TextToInt32(const CHAR8 *Text, const CHAR8 **End);

// The EFI_ name of Status, or null when it has none.
const CHAR8 *StatusName(UINT64 Status);
