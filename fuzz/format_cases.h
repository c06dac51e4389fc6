// The formatter fuzz targets' inputs decoded into calls. The property targets (print_engine_fuzz,
// compact_print_fuzz) and the differential targets (print_engine_diff_fuzz,
// compact_print_diff_fuzz) read the same layouts, so an input found by one means the same call to
// the other.
//
// Print engine input: flags (2 bytes, passed as they are: the engine keeps only the caller bits),
// size (2 bytes, taken modulo 601), options (1 byte), format length (2 bytes) and format, an 8-bit
// string (length byte, bytes), a 16-bit string (length byte, characters), a GUID (16 bytes), a
// time (16 bytes), then 8 bytes for each argument slot the format uses.
//
// Compact formatter input: size (2 bytes, 1 to 600), format length (2 bytes) and format, an 8-bit
// string (length byte, bytes), a 16-bit string (length byte, characters), a GUID (16 bytes), then
// 8 bytes for each argument slot the format uses (at most kCompactSlots).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/print_engine.h"
#include "fuzz_support.h"
#include "uefi/arg_list.h"
#include "uefi/base.h"

namespace fuzz {

// Options byte of a print engine input.
inline constexpr uint8_t kOddWideFormat = 1;   // a 16-bit format one byte off its alignment
inline constexpr uint8_t kFewerSlots = 2;      // pass fewer slots than the format reads
inline constexpr uint8_t kNoCountBuffer = 4;   // count-only without a buffer
inline constexpr uint8_t kNoArgumentList = 8;  // no argument list at all: every slot reads 0

// One call of PrintEngine. Pointer slots point into the strings, GUID and time held here (or are
// null), each in a heap block of its own exact size so that a read past its end is caught.
struct EngineCall {
  UINTN flags;
  UINTN size;
  uint8_t options;
  std::vector<uint8_t> format;  // formatOffset filler bytes, then the terminated format
  size_t formatOffset;
  std::vector<uint8_t> narrow;
  std::vector<uint8_t> wide;
  std::vector<uint8_t> guid;
  std::vector<uint8_t> time;
  std::vector<UINT64> slots;
  size_t given;  // slots passed; the rest read as 0

  const void *Format() const { return format.data() + formatOffset; }
  size_t OutputStep() const { return (flags & kPrintWideOutput) != 0 ? 2 : 1; }
  bool CountOnly() const { return (flags & kPrintCountOnly) != 0; }
  bool NoBuffer() const { return (options & kNoCountBuffer) != 0 && CountOnly(); }
  ArgList Args() const { return ArgList{slots.data(), given, 0}; }
  // The argument list to pass: args, or null.
  ArgList *ArgsOrNull(ArgList *args) const {
    return (options & kNoArgumentList) != 0 ? nullptr : args;
  }
};

EngineCall DecodeEngineCall(Input &in);

// CompactPrintN is called with this many argument slots; a format that reads more is cut short
// before the conversion that would read past them.
inline constexpr size_t kCompactSlots = 24;

// One call of CompactPrintN. Pointer slots point into the strings and GUID held here (or are null,
// which prints nothing).
struct CompactCall {
  UINTN size;
  std::vector<char> format;  // terminated
  std::vector<uint8_t> narrow;
  std::vector<uint8_t> wide;
  std::vector<uint8_t> guid;
  UINT64 slots[kCompactSlots];

  ArgList Args() const { return ArgList{slots, kCompactSlots, 0}; }
};

CompactCall DecodeCompactCall(Input &in);

}  // namespace fuzz
