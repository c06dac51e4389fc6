/*
 * Turns a run-time width code into one hardware access: the port and memory routines reduce the
 * code to a byte count through a shared helper, then switch on that count to pick the 8-, 16- or
 * 32-bit primitive. The register routines pass straight through to the hw layer. No state is kept
 * between calls, so any order among register writes is up to the callers.
 */
#include "diagnostics/width_access.h"

#include "common/byte_fields.h"
#include "diagnostics/assert_halt.h"
#include "hw/hw.h"

namespace {

// Bytes of one access for a width code, or 0 for a code that has none.
UINTN AccessBytes(UINT32 Width) {
  switch (Width) {
    case kAccessWidth8:
    case kAccessWidth8Alt:
      return 1;
    case kAccessWidth16:
    case kAccessWidth16Alt:
      return 2;
    case kAccessWidth32:
    case kAccessWidth32Alt:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

void PortRead(UINT32 Width, UINT16 Port, VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1:
      *(UINT8 *)Value = hw::IoRead8(Port);
      return;
    case 2:
      *(UNALIGNED_UINT16 *)Value = hw::IoRead16(Port);
      return;
    case 4:
      *(UNALIGNED_UINT32 *)Value = hw::IoRead32(Port);
      return;
    default:
      // Value stays untouched here, so if AssertHalt returns, the caller keeps what it stored
      // beforehand, such as the 0 UartRead starts from.
      AssertHalt(kHaltPortReadWidth);
      return;
  }
}

void PortWrite(UINT32 Width, UINT16 Port, const VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1:
      hw::IoWrite8(Port, *(const UINT8 *)Value);
      return;
    case 2:
      // Two bytes are read at Value, so the caller's object must be at least that large.
      hw::IoWrite16(Port, *(const UNALIGNED_UINT16 *)Value);
      return;
    case 4:
      hw::IoWrite32(Port, *(const UNALIGNED_UINT32 *)Value);
      return;
    default:
      AssertHalt(kHaltPortWriteWidth);
      return;
  }
}

void MemRead(UINT32 Width, UINTN Address, VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1:
      *(UINT8 *)Value = hw::MmioRead8(Address);
      return;
    case 2:
      *(UNALIGNED_UINT16 *)Value = hw::MmioRead16(Address);
      return;
    case 4:
      *(UNALIGNED_UINT32 *)Value = hw::MmioRead32(Address);
      return;
    default:
      AssertHalt(kHaltMemReadWidth);
      return;
  }
}

void MemWrite(UINT32 Width, UINTN Address, const VOID *Value) {
  switch (AccessBytes(Width)) {
    case 1:
      hw::MmioWrite8(Address, *(const UINT8 *)Value);
      return;
    case 2:
      hw::MmioWrite16(Address, *(const UNALIGNED_UINT16 *)Value);
      return;
    case 4:
      hw::MmioWrite32(Address, *(const UNALIGNED_UINT32 *)Value);
      return;
    default:
      AssertHalt(kHaltMemWriteWidth);
      return;
  }
}

UINT64 ReadMsr(UINT32 Index) {
  return hw::ReadMsr(Index);
}

UINT64 OrMsr(UINT32 Index, UINT64 OrData) {
  // Bits can only be set: 0x10 with OrData 1 becomes 0x11. A change made to the MSR between this
  // read and the write below is lost.
  UINT64 value = hw::ReadMsr(Index) | OrData;
  hw::WriteMsr(Index, value);
  return value;
}

UINT64 ReadDr2() {
  return hw::ReadDr2();
}

UINT64 WriteDr2(UINT64 Value) {
  hw::WriteDr2((UINTN)Value);
  return Value;
}

UINT64 ReadDr3() {
  return hw::ReadDr3();
}

UINT64 ReadDr7() {
  return hw::ReadDr7();
}

UINT64 WriteDr7(UINT64 Value) {
  hw::WriteDr7((UINTN)Value);
  return Value;
}

UINT64 ReadCr4() {
  return hw::ReadCr4();
}

UINT64 WriteCr4(UINT64 Value) {
  // Replaces the whole register, so HdtInitWith ORs its bit into ReadCr4 first to keep the others.
  hw::WriteCr4((UINTN)Value);
  return Value;
}
