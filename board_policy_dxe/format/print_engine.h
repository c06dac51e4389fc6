// Full print engine: '%' conversions with UEFI additions (GUIDs, EFI_TIME values, status texts,
// 8-bit and 16-bit strings, thousands grouping) and line ends translated into carriage return
// plus line feed. Reads an 8-bit or 16-bit format, writes 8-bit or 16-bit text or only counts.
#pragma once

#include "uefi/arg_list.h"
#include "uefi/base.h"

// Flags word. The caller may set only the three caller bits; the engine keeps its per-element
// attributes in the other bits of the same word.
inline constexpr UINTN kPrintLeftJustify = 0x0001;     // '-'
inline constexpr UINTN kPrintSignPrefix = 0x0002;      // '+', or a negative decimal
inline constexpr UINTN kPrintBlankPrefix = 0x0004;     // ' '
inline constexpr UINTN kPrintGrouping = 0x0008;        // ','
inline constexpr UINTN kPrintLong = 0x0010;            // 'l', 'L', %p: 64-bit argument
inline constexpr UINTN kPrintZeroFill = 0x0020;        // '0' before any '.', %X, %p
inline constexpr UINTN kPrintWideOutput = 0x0040;      // caller: 16-bit output characters
inline constexpr UINTN kPrintHex = 0x0080;             // %x, %X, %p
inline constexpr UINTN kPrintWideFormat = 0x0100;      // caller: 16-bit format characters
inline constexpr UINTN kPrintPadToWidth = 0x0200;      // a width was given
inline constexpr UINTN kPrintWideArgument = 0x0400;    // the argument text has 16-bit characters
inline constexpr UINTN kPrintPrecisionGiven = 0x0800;  // '.'
inline constexpr UINTN kPrintReversed = 0x1000;        // the argument text is stored reversed
inline constexpr UINTN kPrintCountOnly = 0x2000;       // caller: count, write nothing
inline constexpr UINTN kPrintUnsigned = 0x4000;        // %u

inline constexpr UINTN kPrintCallerFlags = kPrintWideOutput | kPrintWideFormat | kPrintCountOnly;

// Largest buffer size (in output characters) and longest format the engine accepts.
inline constexpr UINTN kPrintMaxLength = 1000000;

// Size of the engine's value buffer, also the Size of its nested PrintToBuffer calls.
inline constexpr UINTN kPrintValueBufferSize = 38;

// Number of status texts for %r: statuses 0 to 5, then errors 1 to 33.
inline constexpr UINTN kPrintStatusTextCount = 39;

// Formats Format with Args into Buffer, Size output characters including the terminator.
// Returns the characters written without the terminator (count-only: the length of the text),
// or 0 with nothing written when the buffer, size or format is unusable.
UINTN PrintEngine(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, ArgList *Args);

// 8-bit format into 8-bit text.
UINTN PrintToBufferVa(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgList *Args);

template <typename... Args>
UINTN PrintToBuffer(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, Args... args) {
  auto slots = PackArgs(args...);
  ArgList list = slots.List();
  return PrintEngine(Buffer, Size, Flags, Format, &list);
}

// Writes Character up to Count times from Buffer, stopping when Buffer reaches End. Step 1
// writes the low byte, Step 2 the low and then the high byte. Count 0 or less writes nothing.
// Returns the new position.
CHAR8 *FillChars(CHAR8 *Buffer, const CHAR8 *End, INTN Count, CHAR16 Character, UINTN Step);

// Length of a text up to its zero character, looking at positions 0 to kPrintMaxLength only:
// 0 for null, kPrintMaxLength + 1 when none of them is zero.
UINTN BoundedAsciiLength(const CHAR8 *Text);
UINTN BoundedWideLength(const CHAR16 *Text);
