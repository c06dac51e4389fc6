// The SMBIOS type 9 (System Slots) record of the M.2 socket wired to the second processor,
// added once, when the connect-notify protocol is installed, on boards that have the socket.
#include "board_guids.h"
#include "board_tokens.h"
#include "format/compact_print.h"
#include "policy/driver_entry.h"
#include "uefi/board_services.h"

namespace {

// The pool buffer the record is built in; the SMBIOS table service gets it and keeps it.
constexpr UINTN kRecordBufferSize = 255;

// Token 447 value of the boards that carry the M.2 socket on the second processor.
constexpr UINT8 kSlotConfigWithM2Socket = 3;

// Formatted area of the structure (SMBIOS 2.6 layout, 17 bytes), little-endian fields.
constexpr UINT8 kFormattedAreaSize = 0x11;
constexpr UINT8 kFormattedArea[kFormattedAreaSize] = {
    0x09,        // type: System Slots
    0x11,        // length of the formatted area
    0xFF, 0xFF,  // handle: the table service assigns one
    0x01,        // slot designation: string 1
    0x17,        // slot type: M.2 Socket 3 (key M)
    0x0A,        // data bus width: x4
    0x04,        // current usage: in use
    0x03,        // slot length: short
    0x00, 0x01,  // slot ID 0x0100
    0x04,        // characteristics 1: provides 3.3 V
    0x01,        // characteristics 2: PME# supported
    0x00, 0x00,  // segment group 0
    0x80,        // bus 128
    0x0B,        // device 1, function 3
};

constexpr CHAR8 kSlotDesignation[] = "M.2-HC CPU2 PCI-E 3.0 X4";

UINTN TextLength(const CHAR8 *Text) {
  UINTN length = 0;
  while (Text[length] != '\0') ++length;
  return length;
}

// Fills the zeroed buffer and returns the size of the whole structure: the formatted area,
// the designation with its terminator and the zero byte that ends the string set.
UINTN BuildSlotRecord(UINT8 *Record) {
  for (UINTN i = 0; i < kFormattedAreaSize; ++i) Record[i] = kFormattedArea[i];
  CHAR8 *strings = (CHAR8 *)(Record + kFormattedAreaSize);
  CompactPrint(strings, "%s", kSlotDesignation);
  return kFormattedAreaSize + TextLength(strings) + 2;
}

}  // namespace

VOID EFIAPI M2SlotRecordNotify(EFI_EVENT Event, VOID *Context) {
  // One-shot: never runs again.
  gBS->CloseEvent(Event);

  SMBIOS_TABLE_PROTOCOL *smbios = NULL;
  if (EFI_ERROR(LocateProtocolInterface(&gSmbiosTableProtocolGuid, &smbios)) || smbios == NULL)
    return;

  // Never released: the table service keeps the record, and a board without the socket
  // leaves the buffer unused until boot services end.
  VOID *buffer = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kRecordBufferSize, &buffer))) return;

  if (PcdGet8(kTokenSlotConfig) != kSlotConfigWithM2Socket) return;

  UINT8 *record = (UINT8 *)buffer;
  gBS->SetMem(record, kRecordBufferSize, 0);
  UINTN size = BuildSlotRecord(record);
  smbios->AddSmbiosStructure(record, size);
}
