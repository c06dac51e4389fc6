// The port-redirect, serial and fixed COM channels: framed bytes on an I/O port, a 16550 UART
// at the configured base, and the legacy COM port driven directly in FIFO-sized bursts.
#include "diagnostics/debug_channels.h"
#include "diagnostics/debug_config.h"
#include "diagnostics/width_access.h"
#include "hw/hw.h"

namespace {

// UART registers (16550 numbering) and where they sit for each kind of base.
constexpr UINT64 kHighestPortBase = 0xFFFF;
constexpr UINTN kRegTransmitHolding = 0;
constexpr UINTN kRegLineStatus = 5;
constexpr UINTN kMmioRegisterStride = 4;

UINT8 UartRead(UINT64 Base, UINTN Register) {
  UINT8 value = 0;
  if (Base <= kHighestPortBase)
    PortRead(kAccessWidth8, (UINT16)(Base + Register), &value);
  else
    MemRead(kAccessWidth8, (UINTN)(Base + Register * kMmioRegisterStride), &value);
  return value;
}

VOID UartWrite(UINT64 Base, UINTN Register, UINT8 Value) {
  if (Base <= kHighestPortBase)
    PortWrite(kAccessWidth8, (UINT16)(Base + Register), &Value);
  else
    MemWrite(kAccessWidth8, (UINTN)(Base + Register * kMmioRegisterStride), &Value);
}

BOOLEAN PrintingEnabled() {
  return DebugPrintEnable != 0;
}
BOOLEAN AlwaysEnabled() {
  return TRUE;
}
VOID NothingToInit() {}
BOOLEAN KeepFilter(UINT64 *Mask) {
  return FALSE;
}

VOID RedirectWrite(const CHAR8 *Text, UINTN Length) {
  RedirectWriteToPort((UINT16)RedirectPort, Text, Length);
}

VOID SerialWrite(const CHAR8 *Text, UINTN Length) {
  SerialWriteTextAt(SerialBase, Text, Length);
}

VOID FixedComWrite(const CHAR8 *Text, UINTN Length) {
  ComWrite(Text, Length);
}

// Polls the fixed line status port until all bits of Want are set; FALSE after the last poll.
BOOLEAN ComWaitFor(UINT8 Want) {
  for (UINTN poll = 0; poll < kComStatusPolls; ++poll) {
    if ((hw::IoRead8(kComLineStatusPort) & Want) == Want) return TRUE;
  }
  return FALSE;
}

}  // namespace

const DEBUG_CHANNEL gPortRedirectChannel = {&PrintingEnabled, &NothingToInit, &KeepFilter,
                                            &RedirectWrite};
const DEBUG_CHANNEL gSerialChannel = {&PrintingEnabled, &NothingToInit, &KeepFilter, &SerialWrite};
const DEBUG_CHANNEL gFixedComChannel = {&AlwaysEnabled, &NothingToInit, &KeepFilter,
                                        &FixedComWrite};

VOID RedirectWriteToPort(UINT16 Port, const CHAR8 *Text, UINTN Length) {
  UINT32 marker = kRedirectStartMarker;
  PortWrite(kAccessWidth32, Port, &marker);
  for (UINTN i = 0; i < Length; ++i) PortWrite(kAccessWidth8, Port, &Text[i]);
  marker = kRedirectEndMarker;
  PortWrite(kAccessWidth32, Port, &marker);
}

BOOLEAN SerialWriteByte(CHAR8 Byte) {
  return SerialWriteByteAt(SerialBase, Byte);
}

BOOLEAN SerialWriteByteAt(UINT64 Base, CHAR8 Byte) {
  BOOLEAN ready = FALSE;
  for (UINTN poll = 0; poll < kSerialReadyPolls && !ready; ++poll) {
    ready = (UartRead(Base, kRegLineStatus) & kLsrTransmitHoldingEmpty) != 0;
  }
  if (!ready) return FALSE;
  UartWrite(Base, kRegTransmitHolding, (UINT8)Byte);
  return TRUE;
}

VOID SerialWriteTextAt(UINT64 Base, const CHAR8 *Text, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) {
    // A byte the UART never took is lost; the rest of the text is still tried.
    if (Text[i] == '\n') SerialWriteByteAt(Base, '\r');
    SerialWriteByteAt(Base, Text[i]);
  }
}

UINTN ComWrite(const CHAR8 *Text, UINTN Length) {
  if (Text == NULL) return 0;
  if (Length == 0) {
    ComWaitFor(kLsrTransmitHoldingEmpty | kLsrTransmitterEmpty);
    return 0;
  }
  UINTN sent = 0;
  while (sent < Length) {
    if (!ComWaitFor(kLsrTransmitterEmpty)) return 0;
    // The transmitter is empty, so the whole 16-byte FIFO is free: no status read per byte.
    UINTN burst = Length - sent < kComBurstBytes ? Length - sent : kComBurstBytes;
    for (UINTN i = 0; i < burst; ++i) hw::IoWrite8(kComTransmitPort, (UINT8)Text[sent + i]);
    sent += burst;
  }
  return Length;
}
