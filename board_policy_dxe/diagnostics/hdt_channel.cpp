// The HDT channel: hands text to the hardware debugger by trapping a 32-bit output to port
// 0x99CC, armed through DR2/DR7/CR4.DE and the HDT control MSR. With an HDT buffer left by an
// earlier phase it takes its filter and output settings from there and can collect the text in
// the buffer, trapping only when the buffer is full.
#include "common/byte_fields.h"
#include "diagnostics/debug_channels.h"
#include "diagnostics/debug_config.h"
#include "diagnostics/width_access.h"
#include "heap/heap_buffers.h"
#include "hw/hw.h"

namespace {

constexpr UINT64 kFourGiB = 0x100000000ull;

// The debugger reads the range through a 32-bit address; it must end at or below 4 GiB.
BOOLEAN ReachableBelow4G(const VOID *Address, UINTN Count) {
  UINT64 start = (UINT64)(UINTN)Address;
  return start < kFourGiB && Count <= kFourGiB - start;
}

BOOLEAN HdtIsEnabled() {
  return HdtIsEnabledWith(HdtChannelEnable, DebugPrintEnable);
}
VOID HdtInit() {
  HdtInitWith(HdtChannelEnable, DebugPrintEnable);
}

BOOLEAN HdtGetFilter(UINT64 *Mask) {
  UINT8 *buffer = NULL;
  if (HdtFindBuffer(&buffer)) *Mask = ReadLe64(buffer + kHdtFilterMaskOffset);
  return TRUE;
}

VOID HdtWrite(const CHAR8 *Text, UINTN Length) {
  if (!HdtIsEnabled()) return;
  UINT8 *buffer = NULL;
  if (HdtFindBuffer(&buffer)) {
    if (buffer[kHdtOutputOnOffset] != 1) return;
    if (buffer[kHdtAccumulateOffset] == 1) {
      HdtBufferedWrite(Text, Length, buffer);
      return;
    }
  }
  HdtTrap(kHdtTrapCommand, Text, Length);
}

}  // namespace

const DEBUG_CHANNEL gHdtChannel = {&HdtIsEnabled, &HdtInit, &HdtGetFilter, &HdtWrite};

BOOLEAN HdtIsEnabledWith(UINT8 HdtEnable, UINT8 PrintEnable) {
  if (HdtEnable == 0) return FALSE;
  if (PrintEnable == 1) return TRUE;
  // A debugger that set DR2 to the trap port before this module ran wants the channel.
  return ReadDr2() == kHdtTrapPort;
}

BOOLEAN HdtArmed() {
  return (ReadMsr(kMsrHdtControl) & 1) != 0 && (ReadDr7() & kHdtDr7) == kHdtDr7 &&
         (ReadCr4() & kCr4DebuggingExtensions) != 0;
}

VOID HdtInitWith(UINT8 HdtEnable, UINT8 PrintEnable) {
  if (!HdtIsEnabledWith(HdtEnable, PrintEnable) || HdtArmed()) return;
  OrMsr(kMsrHdtControl, 1);
  WriteDr2(kHdtTrapPort);
  WriteDr7(kHdtDr7);
  WriteCr4(ReadCr4() | kCr4DebuggingExtensions);
}

BOOLEAN HdtFindBuffer(UINT8 **Buffer) {
  if (ReadDr3() == 0) return FALSE;
  HEAP_BUFFER_LOCATE_REQUEST request = {kHdtBufferId, 0, NULL};
  if (LocateHeapBuffer(&request, NULL) != kHeapBufferFound) return FALSE;
  UINT8 *data = (UINT8 *)request.Data;
  // The buffer comes from an earlier phase: one too short for its settings and its text area is
  // no HDT buffer, and nothing of it is read past the size it was handed over with.
  if (data == NULL || request.DataSize < kHdtTextAreaOffset) return FALSE;
  if (request.DataSize - kHdtTextAreaOffset < ReadLe16(data + kHdtCapacityOffset)) return FALSE;
  if (ReadLe32(data + kHdtSignatureOffset) != kHdtBufferSignature) return FALSE;
  // The debugger reaches the text area only through 32-bit addresses; a buffer it cannot read
  // is treated as absent, so messages are trapped directly instead of collected out of reach.
  if (!ReachableBelow4G(data, kHdtTextAreaOffset + ReadLe16(data + kHdtCapacityOffset)))
    return FALSE;
  *Buffer = data;
  return TRUE;
}

VOID HdtTrap(UINT32 Command, const VOID *Address, UINTN Count) {
  if (!ReachableBelow4G(Address, Count)) return;
  hw::TrapOut32((UINT32)(UINTN)Address, (UINT32)Count, Command);
}

VOID HdtBufferedWrite(const CHAR8 *Text, UINTN Length, UINT8 *Buffer) {
  if (Buffer == NULL || Text == NULL) return;
  // The first two bytes of the text announce the message; bytes past its end count as zero
  // rather than being read from beyond the text.
  UINT16 head = 0;
  if (Length >= 1) head = (UINT8)Text[0];
  if (Length >= 2) head = (UINT16)(head | ((UINT8)Text[1] << 8));
  PortWrite(kAccessWidth16, kHdtMessagePort, &head);

  UINT16 capacity = ReadLe16(Buffer + kHdtCapacityOffset);
  // Without a text area there is nowhere to collect and nothing worth a trap.
  if (capacity == 0) return;
  UINT8 *textArea = Buffer + kHdtTextAreaOffset;
  for (UINTN i = 0; i < Length; ++i) {
    UINT16 fill = ReadLe16(Buffer + kHdtFillCountOffset);
    if (fill >= capacity) {
      HdtTrap(kHdtTrapCommand, textArea, capacity);
      fill = 0;
    }
    textArea[fill] = (UINT8)Text[i];
    WriteLe16(Buffer + kHdtFillCountOffset, (UINT16)(fill + 1));
  }
}
