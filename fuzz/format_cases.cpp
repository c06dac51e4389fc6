#include "format_cases.h"

namespace fuzz {

namespace {

enum class SlotKind { kNumber, kNarrowText, kWideText, kGuid, kTime };

// Which slots the print engine's format reads and what each must point at. Mirrors the engine's
// reading of a conversion: attributes, '*' (a slot), digits, then the conversion character; the
// end of the format inside a conversion reads nothing more.
std::vector<SlotKind> EngineSlotsOf(const std::vector<uint8_t> &format, size_t step) {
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

bool IsLongCompactConversion(char c) {
  return c == 'd' || c == 'i' || c == 'x' || c == 'X' || c == 'p';
}
bool IsCompactConversion(char c) {
  return IsLongCompactConversion(c) || c == 's' || c == 'a' || c == 'S' || c == 'c' || c == 'g' ||
         c == 'G' || c == 'r';
}

// Mirrors the compact formatter's reading of a conversion: optional '0', '*' (a slot) or a number
// with blanks and a sign, optional 'l', then the conversion character. Returns the slot kinds and
// shortens the format (at a '%') so that it reads no more than kCompactSlots slots.
std::vector<SlotKind> CompactSlotsOf(std::vector<char> &format) {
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
    bool known = IsCompactConversion(c);
    if (c == 'l') {
      c = format[++i];
      known = IsLongCompactConversion(c);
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
    if (slots.size() > kCompactSlots) {
      slots.resize(before);
      format[percent] = 0;
      break;
    }
    if (c == 0) break;
    ++i;
  }
  return slots;
}

// A pointer slot: null when the slot's lowest bit is set, else the target.
UINT64 PointerSlot(UINT64 value, const void *target) {
  return (value & 1) != 0 ? 0 : static_cast<UINT64>(reinterpret_cast<uintptr_t>(target));
}

}  // namespace

EngineCall DecodeEngineCall(Input &in) {
  EngineCall call;
  call.flags = in.Word();
  call.size = in.Word() % 601;
  call.options = in.Byte();
  uint16_t formatLength = in.Word() % 4096;
  std::vector<uint8_t> formatBytes = in.Bytes(formatLength);
  call.narrow = Terminated(in.Bytes(in.Byte()), 1);
  call.wide = Terminated(in.Bytes(2 * in.Byte()), 2);
  call.guid = in.Padded(sizeof(EFI_GUID));
  call.time = in.Padded(sizeof(EFI_TIME));

  const size_t formatStep = (call.flags & kPrintWideFormat) != 0 ? 2 : 1;
  call.formatOffset = (call.options & kOddWideFormat) != 0 && formatStep == 2 ? 1 : 0;
  call.format.assign(call.formatOffset, 0x55);
  std::vector<uint8_t> text = Terminated(formatBytes, formatStep);
  call.format.insert(call.format.end(), text.begin(), text.end());

  for (SlotKind kind : EngineSlotsOf(text, formatStep)) {
    UINT64 value = in.Qword();
    switch (kind) {
      case SlotKind::kNumber:
        call.slots.push_back(value);
        break;
      // A null pointer is a valid argument for every pointer conversion of this engine.
      case SlotKind::kNarrowText:
        call.slots.push_back(PointerSlot(value, call.narrow.data()));
        break;
      case SlotKind::kWideText:
        call.slots.push_back(PointerSlot(value, call.wide.data()));
        break;
      case SlotKind::kGuid:
        call.slots.push_back(PointerSlot(value, call.guid.data()));
        break;
      case SlotKind::kTime:
        call.slots.push_back(PointerSlot(value, call.time.data()));
        break;
    }
  }
  // Fewer slots than the format reads: the rest read as 0, which every conversion accepts.
  call.given = (call.options & kFewerSlots) != 0 && !call.slots.empty()
                   ? in.Byte() % call.slots.size()
                   : call.slots.size();
  return call;
}

CompactCall DecodeCompactCall(Input &in) {
  CompactCall call;
  call.size = 1 + in.Word() % 600;
  std::vector<uint8_t> formatBytes = in.Bytes(in.Word() % 4096);
  call.format.assign(formatBytes.begin(), formatBytes.end());
  call.format.push_back(0);
  call.narrow = in.Bytes(in.Byte());
  call.narrow.push_back(0);
  call.wide = in.Bytes(2 * in.Byte());
  if (call.wide.size() % 2 != 0) call.wide.push_back(0x20);
  call.wide.push_back(0);
  call.wide.push_back(0);
  call.guid = in.Padded(sizeof(EFI_GUID));

  std::vector<SlotKind> kinds = CompactSlotsOf(call.format);
  for (size_t i = 0; i < kCompactSlots; ++i) call.slots[i] = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    UINT64 value = in.Qword();
    switch (kinds[i]) {
      case SlotKind::kNarrowText:
        call.slots[i] = PointerSlot(value, call.narrow.data());
        break;
      case SlotKind::kWideText:
        call.slots[i] = PointerSlot(value, call.wide.data());
        break;
      case SlotKind::kGuid:
        call.slots[i] = PointerSlot(value, call.guid.data());
        break;
      default:
        call.slots[i] = value;
        break;
    }
  }
  return call;
}

}  // namespace fuzz
