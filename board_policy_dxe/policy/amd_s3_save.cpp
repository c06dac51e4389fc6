#include "policy/amd_s3_save.h"

#include "board_guids.h"
#include "board_tokens.h"
#include "diagnostics/assert_halt.h"
#include "diagnostics/debug_print.h"
#include "heap/heap_buffers.h"
#include "hw/hw.h"
#include "policy/driver_entry.h"
#include "policy/memory_helpers.h"

DXE_GLOBAL AMD_S3_LIB_PRIVATE_DATA *mAmdS3LibPrivateData = NULL;

namespace {

UINT32 Read32(const UINT8 *At) {
  return (UINT32)At[0] | ((UINT32)At[1] << 8) | ((UINT32)At[2] << 16) | ((UINT32)At[3] << 24);
}
UINT64 Read64(const UINT8 *At) {
  return (UINT64)Read32(At) | ((UINT64)Read32(At + 4) << 32);
}
VOID Write32(UINT8 *At, UINT32 Value) {
  for (UINTN i = 0; i < 4; ++i) At[i] = (UINT8)(Value >> (8 * i));
}
VOID Write64(UINT8 *At, UINT64 Value) {
  Write32(At, (UINT32)Value);
  Write32(At + 4, (UINT32)(Value >> 32));
}

// The private record is new: watch for ready-to-lock, and close the table at ready-to-boot.
EFI_STATUS ArmKitEvents() {
  EFI_EVENT lock_event = NULL;
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &AmdS3SaveBootScriptLockNotify, NULL,
                   &lock_event);
  if (lock_event == NULL) {
    DebugPrint(kDebugLevelS3Save, "AmdS3SaveLib create BootScriptLock Event fail\n");
    AssertHalt(kHaltS3BootScriptLockEvent);
    return EFI_UNSUPPORTED;
  }
  VOID *registration = NULL;
  gBS->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, lock_event, &registration);
  // Signalled once now, so that a ready-to-lock installed before this module is seen too.
  gBS->SignalEvent(lock_event);

  EFI_EVENT close_event = NULL;
  EFI_STATUS status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &AmdS3SaveCloseTableCallBack, NULL,
                         &gEfiEventReadyToBootGuid, &close_event);
  if (status != EFI_SUCCESS) {
    if (EFI_ERROR(status))
      DebugPrint(kDebugLevelS3Save, "AmdS3SaveLib create CloseTable Event fail\n");
    AssertHalt(kHaltS3CloseTableEvent);
    if (EFI_ERROR(status)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Checks signature and boundary marker; raises the halt and prints the failure when one fails.
BOOLEAN TableIsSound(const UINT8 *Table) {
  if (Read32(Table) != kS3TableSignature) {
    AssertHalt(kHaltS3TableSignature);
    DebugPrint(kDebugLevelS3Save, "AmdS3Lib table Signature check fail\n");
    return FALSE;
  }
  UINT64 boundary = Read64(Table + kS3TableBoundaryOffsetField);
  if (Read32(Table + boundary) != kS3TableBoundaryMarker) {
    AssertHalt(kHaltS3TableBoundary);
    DebugPrint(kDebugLevelS3Save, "AmdS3Lib table boundary check fail\n");
    return FALSE;
  }
  return TRUE;
}

VOID FillCloseMessage(UINT8 *Buffer) {
  ZeroFill(Buffer, kS3CloseMessageSize);
  CopyBytes(Buffer, &gAmdS3SaveSmmCommunicationGuid, sizeof(EFI_GUID));
  Write64(Buffer + 16, kS3CloseMessageLength);
  Write32(Buffer + 24, 1);
  Write32(Buffer + 28, 0);
  Write64(Buffer + 32, (UINT64)(UINTN)mAmdS3LibPrivateData);
}

}  // namespace

EFI_STATUS EFIAPI AmdS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 existing = PcdGet64(kTokenS3PrivateData);
  if ((hw::ReadMsr(kMsrMmioConfigBase) & 1) == 0) AssertHalt(kHaltS3MmioConfigDisabled);

  // Another module built with the kit created the record already: share it.
  if (existing != 0) {
    mAmdS3LibPrivateData = (AMD_S3_LIB_PRIVATE_DATA *)(UINTN)existing;
    return EFI_SUCCESS;
  }

  DebugPrint(kDebugLevelS3Save, "AmdS3LibPrivateData allocation\n");
  mAmdS3LibPrivateData = (AMD_S3_LIB_PRIVATE_DATA *)AllocateRuntimeZeroed();
  if (mAmdS3LibPrivateData == NULL) {
    DebugPrint(kDebugLevelS3Save, "AmdS3LibPrivateData allocate fail\n");
    AssertHalt(kHaltS3PrivateDataAllocation);
    return EFI_OUT_OF_RESOURCES;
  }
  PcdSet64(kTokenS3PrivateData, (UINT64)(UINTN)mAmdS3LibPrivateData);
  return ArmKitEvents();
}

VOID EFIAPI AmdS3SaveBootScriptLockNotify(EFI_EVENT Event, VOID *Context) {
  VOID *ready_to_lock = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &ready_to_lock)))
    return;
  gBS->CloseEvent(Event);
  mAmdS3LibPrivateData->BootScriptLocked = 1;
}

VOID EFIAPI AmdS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context) {
  gBS->CloseEvent(Event);
  DebugPrint(kDebugLevelS3Save, "AmdS3SaveCloseTableCallBack\n");

  if (mAmdS3LibPrivateData == NULL || mAmdS3LibPrivateData->TableAddress == 0) {
    DebugPrint(kDebugLevelS3Save, "mAmdS3LibPrivateData is NULL\n");
    return;
  }
  UINT8 *table = (UINT8 *)(UINTN)mAmdS3LibPrivateData->TableAddress;
  if (!TableIsSound(table)) return;

  UINT8 *end_marker = table + Read64(table + kS3TableEndOffsetField);
  end_marker[0] = (UINT8)kS3TableEndMarker;
  end_marker[1] = (UINT8)(kS3TableEndMarker >> 8);

  UINT8 *buffer = (UINT8 *)(UINTN)PcdGet64(kTokenS3CommBuffer);
  if (buffer == NULL) {
    AssertHalt(kHaltS3NoCommunicationBuffer);
    return;
  }
  FillCloseMessage(buffer);

  EFI_SMM_COMMUNICATION_PROTOCOL *smm = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **)&smm)))
    AssertHalt(kHaltS3NoSmmCommunication);
  if (smm == NULL) {
    DebugPrint(kDebugLevelS3Save, "AmdS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  UINTN size = kS3CloseMessageSize;
  smm->Communicate(smm, buffer, &size);

  mAmdS3LibPrivateData->TableClosed = 1;
  // The SMM side took what it needs during Communicate; the record keeps the address.
  gBS->FreePool(table);
}
