// The dynamic configuration-token database as the modules reach it: the PCD PPI in PEI and the
// PCD protocol in DXE share one table layout. Only the operations the modules call are typed.
#pragma once

#include "base.h"

typedef VOID *PCD_UNUSED_SERVICE;

struct PCD_SERVICES {
  PCD_UNUSED_SERVICE SetSku;
  UINT8(EFIAPI *Get8)(UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(UINTN TokenNumber);
  PCD_UNUSED_SERVICE GetPtr;
  PCD_UNUSED_SERVICE GetBool;
  PCD_UNUSED_SERVICE GetSize;
  PCD_UNUSED_SERVICE Get8Ex;
  PCD_UNUSED_SERVICE Get16Ex;
  PCD_UNUSED_SERVICE Get32Ex;
  PCD_UNUSED_SERVICE Get64Ex;
  PCD_UNUSED_SERVICE GetPtrEx;
  PCD_UNUSED_SERVICE GetBoolEx;
  PCD_UNUSED_SERVICE GetSizeEx;
  EFI_STATUS(EFIAPI *Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(UINTN TokenNumber, UINT64 Value);
};

typedef PCD_SERVICES PCD_PPI;
typedef PCD_SERVICES PCD_PROTOCOL;

// {06E81C58-4AD7-44BC-8390-F10265F72480}
inline constexpr EFI_GUID gPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
// {11B34006-D85B-4D0A-A290-D5A571310EF7}
inline constexpr EFI_GUID gPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
