// The S3 save kit as this driver carries it: the constructor that creates (or finds) the
// private record shared by every module built with the kit, the boot-script lock notify, and
// the close of the S3 save table at ready-to-boot, handed to the SMM side.
#pragma once

#include "uefi/boot_services.h"
#include "uefi/module_data.h"

// Shared through token 584: one record for every module built with the kit.
struct AMD_S3_LIB_PRIVATE_DATA {
  UINT8 BootScriptLocked;  // 1 once EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL has been seen
  UINT8 TableClosed;       // 1 once the table has been handed to SMM
  UINT8 Reserved[6];
  UINT64 TableAddress;  // the S3 save table, 0 while none exists
};
static_assert(sizeof(AMD_S3_LIB_PRIVATE_DATA) == 16);

// S3 save table: the fields the close step reads and writes.
inline constexpr UINT32 kS3TableSignature = 0x54335341;  // "AS3T"
inline constexpr UINTN kS3TableBoundaryOffsetField = 0x20;
inline constexpr UINTN kS3TableEndOffsetField = 0x28;
inline constexpr UINT32 kS3TableBoundaryMarker = 0x01558844;
inline constexpr UINT16 kS3TableEndMarker = 0xFFFF;

// The close message: an SMM communicate header and a 16-byte payload.
inline constexpr UINTN kS3CloseMessageSize = 40;
inline constexpr UINT64 kS3CloseMessageLength = 16;

inline constexpr UINT32 kMsrMmioConfigBase = 0xC0010058;

extern AMD_S3_LIB_PRIVATE_DATA *mAmdS3LibPrivateData;

EFI_STATUS EFIAPI AmdS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI AmdS3SaveBootScriptLockNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI AmdS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context);
