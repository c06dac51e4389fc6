// The full print engine over fuzzed formats, argument slots, flags and sizes: whatever the
// format asks for, the engine writes at most Size - 1 characters and the terminator into the
// buffer and nothing around it, and a count-only call writes nothing at all.
//
// Input: flags (2 bytes, passed as they are: the engine keeps only the caller bits), size
// (2 bytes, taken modulo 601), options (1 byte), format length (2 bytes) and format, an 8-bit
// string (length byte, bytes), a 16-bit string (length byte, characters), a GUID (16 bytes), a
// time (16 bytes), then 8 bytes for each argument slot the format uses.
#include <cstdint>
#include <cstring>
#include <vector>

#include "format/print_engine.h"
#include "fuzz_support.h"

namespace {

enum class SlotKind { kNumber, kNarrowText, kWideText, kGuid, kTime };

// Which slots the format reads and what each must point at. Mirrors the engine's reading of a
// conversion: attributes, '*' (a slot), digits, then the conversion character; the end of the
// format inside a conversion reads nothing more.
std::vector<SlotKind> SlotsOf(const std::vector<uint8_t> &format, size_t step) {
  std::vector<SlotKind> slots;
  auto at = [&](size_t i) -> uint16_t {
    if (step == 1) return format[i];
    return static_cast<uint16_t>(format[i] | format[i + 1] << 8);
  };
  size_t i = 0;
  while (at(i) != 0) {
    uint16_t c = at(i);
    i += step;
    if (c != '%') continue;
    for (;;) {
      c = at(i);
      if (c == 0) return slots;
      i += step;
      if (c == '*') {
        slots.push_back(SlotKind::kNumber);
      } else if (c == '-' || c == '+' || c == ' ' || c == ',' || c == 'l' || c == 'L' || c == '.' ||
                 (c >= '0' && c <= '9')) {
      } else {
        if (c == 'a') slots.push_back(SlotKind::kNarrowText);
        if (c == 's' || c == 'S') slots.push_back(SlotKind::kWideText);
        if (c == 'g') slots.push_back(SlotKind::kGuid);
        if (c == 't') slots.push_back(SlotKind::kTime);
        if (c == 'c' || c == 'r' || c == 'd' || c == 'u' || c == 'x' || c == 'X' || c == 'p')
          slots.push_back(SlotKind::kNumber);
        break;
      }
    }
  }
  return slots;
}

// A zero-terminated copy in a heap block of its own exact size, so that a read past the
// terminator is caught.
std::vector<uint8_t> Terminated(std::vector<uint8_t> bytes, size_t step) {
  if (bytes.size() % step != 0) bytes.push_back(0x20);
  for (size_t i = 0; i < step; ++i) bytes.push_back(0);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  UINTN flags = in.Word();
  UINTN bufferSize = in.Word() % 601;
  uint8_t options = in.Byte();
  uint16_t formatLength = in.Word() % 4096;
  std::vector<uint8_t> formatBytes = in.Bytes(formatLength);
  std::vector<uint8_t> narrow = Terminated(in.Bytes(in.Byte()), 1);
  std::vector<uint8_t> wide = Terminated(in.Bytes(2 * in.Byte()), 2);
  std::vector<uint8_t> guid = in.Padded(sizeof(EFI_GUID));
  std::vector<uint8_t> time = in.Padded(sizeof(EFI_TIME));

  const UINTN caller = flags & kPrintCallerFlags;
  const size_t formatStep = (caller & kPrintWideFormat) != 0 ? 2 : 1;
  const size_t outputStep = (caller & kPrintWideOutput) != 0 ? 2 : 1;
  const bool countOnly = (caller & kPrintCountOnly) != 0;

  // A 16-bit format may sit at an odd address.
  const size_t formatOffset = (options & 1) != 0 && formatStep == 2 ? 1 : 0;
  std::vector<uint8_t> format(formatOffset, 0x55);
  std::vector<uint8_t> text = Terminated(formatBytes, formatStep);
  format.insert(format.end(), text.begin(), text.end());

  std::vector<SlotKind> kinds = SlotsOf(text, formatStep);
  std::vector<UINT64> slots;
  for (SlotKind kind : kinds) {
    UINT64 value = in.Qword();
    const void *target = nullptr;
    switch (kind) {
      case SlotKind::kNumber:
        slots.push_back(value);
        continue;
      case SlotKind::kNarrowText:
        target = narrow.data();
        break;
      case SlotKind::kWideText:
        target = wide.data();
        break;
      case SlotKind::kGuid:
        target = guid.data();
        break;
      case SlotKind::kTime:
        target = time.data();
        break;
    }
    // A null pointer is a valid argument for every pointer conversion of this engine.
    slots.push_back((value & 1) != 0 ? 0
                                     : static_cast<UINT64>(reinterpret_cast<uintptr_t>(target)));
  }
  // Fewer slots than the format reads: the rest read as 0, which every conversion accepts.
  size_t given = (options & 2) != 0 && !slots.empty() ? in.Byte() % slots.size() : slots.size();
  ArgList args{slots.data(), given, 0};

  fuzz::GuardedArea out(bufferSize * outputStep);
  // Count-only may pass no buffer at all.
  void *buffer = (options & 4) != 0 && countOnly ? nullptr : out.Area();
  UINTN result = PrintEngine(buffer, bufferSize, flags, format.data() + formatOffset, &args);

  if (countOnly) {
    fuzz::Check(out.OnlyChanged(0, 0), "a count-only call wrote into the buffer");
    if (bufferSize == 1 && buffer != nullptr) fuzz::Check(result == 0, "Size 1 counted text");
    return 0;
  }
  if (bufferSize == 0) {
    fuzz::Check(result == 0, "Size 0 gave a length");
    fuzz::Check(out.OnlyChanged(0, 0), "Size 0 wrote");
    return 0;
  }
  fuzz::Check(result <= bufferSize - 1, "the length exceeds Size - 1");
  const uint8_t *terminator = out.Area() + result * outputStep;
  for (size_t i = 0; i < outputStep; ++i)
    fuzz::Check(terminator[i] == 0, "no terminator behind the text");
  fuzz::Check(out.OnlyChanged(0, (result + 1) * outputStep),
              "bytes outside the text and its terminator changed");
  return 0;
}
