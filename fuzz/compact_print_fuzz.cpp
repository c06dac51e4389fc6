// The compact formatter through CompactPrintN over fuzzed formats, sizes and integer arguments.
// Pointer conversions get valid strings and GUIDs (or null, which prints nothing), as the
// formatter requires of its callers. At most Size - 1 characters and the terminator are
// written, nothing around them; and a text that fits gives the same result without a limit.
//
// Input: size (2 bytes, 1 to 600), format length (2 bytes) and format, an 8-bit string (length
// byte, bytes), a 16-bit string (length byte, characters), a GUID (16 bytes), then 8 bytes for
// each argument slot the format uses (at most kSlots).
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/compact_print.h"
#include "fuzz_support.h"

namespace {

enum class SlotKind { kNumber, kNarrowText, kWideText, kGuid };

// CompactPrintN is called with this many arguments; a format that reads more is cut short
// before the conversion that would read past them.
constexpr size_t kSlots = 24;

bool IsLongConversion(char c) {
  return c == 'd' || c == 'i' || c == 'x' || c == 'X' || c == 'p';
}
bool IsConversion(char c) {
  return IsLongConversion(c) || c == 's' || c == 'a' || c == 'S' || c == 'c' || c == 'g' ||
         c == 'G' || c == 'r';
}

// Mirrors the formatter's reading of a conversion: optional '0', '*' (a slot) or a number with
// blanks and a sign, optional 'l', then the conversion character. Returns the slot kinds and
// shortens the format (at a '%') so that it reads no more than kSlots slots.
std::vector<SlotKind> SlotsOf(std::vector<char> &format) {
  std::vector<SlotKind> slots;
  size_t i = 0;
  while (format[i] != 0) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    size_t percent = i++;
    if (format[i] == '%') {
      ++i;
      continue;
    }
    size_t before = slots.size();
    if (format[i] == '0') ++i;
    if (format[i] == '*') {
      slots.push_back(SlotKind::kNumber);
      ++i;
    } else {
      while (format[i] == ' ' || format[i] == '\t') ++i;
      if (format[i] == '-') ++i;
      if (format[i] == '+') ++i;
      while (format[i] >= '0' && format[i] <= '9') ++i;
    }
    char c = format[i];
    bool known = IsConversion(c);
    if (c == 'l') {
      c = format[++i];
      known = IsLongConversion(c);
    }
    if (known && c != 0) {
      if (c == 's' || c == 'a')
        slots.push_back(SlotKind::kNarrowText);
      else if (c == 'S')
        slots.push_back(SlotKind::kWideText);
      else if (c == 'g' || c == 'G')
        slots.push_back(SlotKind::kGuid);
      else
        slots.push_back(SlotKind::kNumber);
    }
    if (slots.size() > kSlots) {
      slots.resize(before);
      format[percent] = 0;
      break;
    }
    if (c == 0) break;
    ++i;
  }
  return slots;
}

INT64 Print(char *destination, UINTN size, const char *format, const UINT64 (&s)[kSlots]) {
  return CompactPrintN(destination, size, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7],
                       s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18],
                       s[19], s[20], s[21], s[22], s[23]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  UINTN bufferSize = 1 + in.Word() % 600;
  std::vector<uint8_t> formatBytes = in.Bytes(in.Word() % 4096);
  std::vector<char> format(formatBytes.begin(), formatBytes.end());
  format.push_back(0);
  std::vector<uint8_t> narrow = in.Bytes(in.Byte());
  narrow.push_back(0);
  std::vector<uint8_t> wide = in.Bytes(2 * in.Byte());
  if (wide.size() % 2 != 0) wide.push_back(0x20);
  wide.push_back(0);
  wide.push_back(0);
  std::vector<uint8_t> guid = in.Padded(sizeof(EFI_GUID));

  std::vector<SlotKind> kinds = SlotsOf(format);
  UINT64 slots[kSlots] = {};
  for (size_t i = 0; i < kinds.size(); ++i) {
    UINT64 value = in.Qword();
    const void *target = nullptr;
    if (kinds[i] == SlotKind::kNarrowText) target = narrow.data();
    if (kinds[i] == SlotKind::kWideText) target = wide.data();
    if (kinds[i] == SlotKind::kGuid) target = guid.data();
    if (target == nullptr) {
      slots[i] = value;
    } else {
      // A null string or GUID prints nothing.
      slots[i] = (value & 1) != 0 ? 0 : static_cast<UINT64>(reinterpret_cast<uintptr_t>(target));
    }
  }

  fuzz::GuardedArea out(bufferSize);
  char *chars = reinterpret_cast<char *>(out.Area());
  INT64 result = Print(chars, bufferSize, format.data(), slots);
  fuzz::Check(result >= 0, "a negative length for a usable call");
  fuzz::Check(static_cast<UINTN>(result) <= bufferSize - 1, "the length exceeds Size - 1");
  fuzz::Check(chars[result] == 0, "no terminator behind the text");
  fuzz::Check(out.OnlyChanged(0, static_cast<size_t>(result) + 1),
              "bytes outside the text and its terminator changed");

  // A text that did not fill the room is whole: without a limit the same text comes out.
  if (static_cast<UINTN>(result) < bufferSize - 1) {
    fuzz::GuardedArea unlimited(bufferSize);
    char *again = reinterpret_cast<char *>(unlimited.Area());
    INT64 length = Print(again, 0, format.data(), slots);
    fuzz::Check(length == result, "the unlimited length differs");
    fuzz::Check(std::memcmp(chars, again, static_cast<size_t>(result) + 1) == 0,
                "the unlimited text differs");
    fuzz::Check(unlimited.OnlyChanged(0, static_cast<size_t>(result) + 1),
                "the unlimited call wrote more than its text");
  }
  return 0;
}
