// What module code may do, for the control case of the image refusal tests: a constant table of
// function pointers, a 64-bit division (a helper call on IA-32) and a block copy.
#include "uefi/base.h"

namespace {

UINT64 EFIAPI MicrosecondsToTicks(UINT64 Hz, UINT64 Microseconds) {
  return Hz * Microseconds / 1000000;
}
UINT64 EFIAPI TicksToMicroseconds(UINT64 Hz, UINT64 Ticks) {
  return Ticks * 1000000 / Hz;
}

struct CONVERSIONS {
  UINT64(EFIAPI *ToTicks)(UINT64 Hz, UINT64 Microseconds);
  UINT64(EFIAPI *ToMicroseconds)(UINT64 Hz, UINT64 Ticks);
};

const CONVERSIONS kConversions = {&MicrosecondsToTicks, &TicksToMicroseconds};

}  // namespace

struct RECORD {
  UINT8 Bytes[64];
};

UINT64 ConvertAndCopy(UINT64 Hz, UINT64 Microseconds, RECORD *To, const RECORD *From) {
  *To = *From;
  return kConversions.ToTicks(Hz, Microseconds);
}
