// Debug print: one formatted text offered to the four debug channels in a fixed order, each
// channel deciding whether it is enabled and which level bits it takes.
#pragma once

#include "uefi/arg_list.h"
#include "uefi/base.h"

// Level bit of the S3 save kit's messages.
inline constexpr UINT64 kDebugLevelS3Save = 0x0004000000000000ull;

// Size of the text buffer on the stack of one DebugPrint call, terminator included.
inline constexpr UINTN kDebugPrintBufferSize = 512;

// One output back end: four operations, called only by the dispatcher.
struct DEBUG_CHANNEL {
  BOOLEAN (*IsEnabled)();
  VOID (*Init)();
  // May replace the mask that decides which levels the channel takes; the result is unused.
  BOOLEAN (*GetFilter)(UINT64 *Mask);
  // Sends Length bytes of Text; the length, not a terminating zero, ends the text.
  VOID (*Write)(const CHAR8 *Text, UINTN Length);
};

// The channels in the order every message reaches them, ended by a null entry:
// port redirect, HDT, serial, fixed COM.
extern const DEBUG_CHANNEL *const DebugChannelTable[5];

// Formats Format with Args once and hands the text to every enabled channel whose filter
// shares a bit with Level.
VOID DebugPrintVa(UINT64 Level, const CHAR8 *Format, ArgList *Args);

template <typename... Args>
VOID DebugPrint(UINT64 Level, const CHAR8 *Format, Args... args) {
  auto slots = PackArgs(args...);
  ArgList list = slots.List();
  DebugPrintVa(Level, Format, &list);
}

// Prepares every enabled channel once at start-up, even with printing switched off.
EFI_STATUS DebugPrintInit();
