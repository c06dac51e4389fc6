#include "diagnostics/assert_halt.h"

#include "hw/hw.h"

namespace {

// AMD P-state registers: bits 2..0 of the status give the current P-state n; its definition is
// at kMsrPStateDef0 + n with the FID in bits 7..0 and the DID in bits 13..8.
constexpr UINT32 kMsrPStateStatus = 0xC0010063;
constexpr UINT32 kMsrPStateDef0 = 0xC0010064;
constexpr UINT64 kHzPerFidStep = 200000000;
constexpr UINT64 kFramePeriodUs = 2500000;
constexpr int kFramesPerPass = 6;

UINT64 RotateLeft64(UINT64 Value, unsigned Bits) {
  return (Value << Bits) | (Value >> (64 - Bits));
}

// Core clock of the current P-state in Hz. Read anew on every call: the P-state may change while
// the halt loop runs, and the time-stamp counter follows the core clock.
UINT64 CurrentCoreHz() {
  UINT32 pstate = (UINT32)(hw::ReadMsr(kMsrPStateStatus) & 0x7);
  UINT64 definition = hw::ReadMsr(kMsrPStateDef0 + pstate);
  UINT64 fid = definition & 0xFF;
  UINT64 did = (definition >> 8) & 0x3F;
  if (did == 0) did = 1;
  return fid * kHzPerFidStep / did;
}

// Spins on the time-stamp counter for one frame period. A FID of 0 gives no ticks: the wait
// ends as soon as the counter has moved.
void WaitOneFramePeriod() {
  UINT64 hz = CurrentCoreHz();
  UINT64 start = hw::ReadTsc();
  UINT64 deadline = start + hz * kFramePeriodUs / 1000000;
  hw::SpinUntilTscPast(deadline);
}

}  // namespace

UINT16 HaltProbe() {
  return hw::CpuidReadSi(kHaltProbeLeaf, kHaltProbeSubLeaf, 0);
}

BOOLEAN AssertHalt(UINT32 Code) {
  hw::IoWrite16(kHaltMarkerPort, kHaltMarker);
  hw::IoWrite32(kPostCodePort, Code);
  if (HaltProbe() != 0) return FALSE;

  // The display word turns a full 64 bits per pass (six 8-bit steps and one 16-bit step), so
  // every pass shows the same frames: DE, AD, then the code's bytes from the top down, in the
  // low byte that a two-digit display shows.
  UINT64 word = ((UINT64)kHaltMarker << 48) | ((UINT64)Code << 16);
  for (;;) {
    for (int frame = 0; frame < kFramesPerPass; ++frame) {
      word = RotateLeft64(word, 8);
      hw::IoWrite32(kPostCodePort, (UINT32)word);
      WaitOneFramePeriod();
    }
    word = RotateLeft64(word, 16);
  }
}
