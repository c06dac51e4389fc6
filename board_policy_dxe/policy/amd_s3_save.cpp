/*
 * Keeps one private record for the S3 save kit and closes the S3 save table at ready-to-boot. The
 * constructor adopts the record whose address is in the configuration token, or allocates one,
 * stores its address there and arms two events. The lock notify marks the record once
 * ready-to-lock is installed. The close callback checks the table, ends it with a marker, passes
 * the record's address to SMM through the communication buffer and then frees the table.
 */
#include "policy/amd_s3_save.h"

#include "board_guids.h"
#include "board_tokens.h"
#include "common/byte_fields.h"
#include "common/memory_helpers.h"
#include "diagnostics/assert_halt.h"
#include "diagnostics/debug_print.h"
#include "heap/heap_buffers.h"
#include "hw/hw.h"
#include "policy/driver_entry.h"

DXE_GLOBAL AMD_S3_LIB_PRIVATE_DATA *mAmdS3LibPrivateData = NULL;

namespace {

// The private record is new: watch for ready-to-lock, and close the table at ready-to-boot.
EFI_STATUS ArmKitEvents() {
  EFI_EVENT lockEvent = NULL;
  // Success is judged by lockEvent alone, so it has to start as NULL.
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &AmdS3SaveBootScriptLockNotify, NULL,
                   &lockEvent);
  if (lockEvent == NULL) {
    DebugPrint(kDebugLevelS3Save, "AmdS3SaveLib create BootScriptLock Event fail\n");
    AssertHalt(kHaltS3BootScriptLockEvent);
    return EFI_UNSUPPORTED;
  }
  VOID *registration = NULL;
  gBS->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, lockEvent, &registration);
  // Signalled once now, so that a ready-to-lock installed before this module is seen too.
  gBS->SignalEvent(lockEvent);

  EFI_EVENT closeEvent = NULL;
  EFI_STATUS status =
      gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &AmdS3SaveCloseTableCallBack, NULL,
                         &gEfiEventReadyToBootGuid, &closeEvent);
  // A warning status raises the halt too, but the function then still returns EFI_SUCCESS; only an
  // error becomes EFI_UNSUPPORTED.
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
  if (ReadLe32(Table) != kS3TableSignature) {
    AssertHalt(kHaltS3TableSignature);
    DebugPrint(kDebugLevelS3Save, "AmdS3Lib table Signature check fail\n");
    return FALSE;
  }
  // The boundary is an offset from the table's start, so a stored 0x1000 puts the marker at Table
  // + 0x1000. The signature is tested first because this field has a meaning only in an S3 save
  // table.
  UINT64 boundary = ReadLe64(Table + kS3TableBoundaryOffsetField);
  if (ReadLe32(Table + boundary) != kS3TableBoundaryMarker) {
    AssertHalt(kHaltS3TableBoundary);
    DebugPrint(kDebugLevelS3Save, "AmdS3Lib table boundary check fail\n");
    return FALSE;
  }
  return TRUE;
}

// The GUID (16 bytes) and the length (8) form the header, so the payload starts at 24 and the
// message ends at 24 + 16 = 40. The length field counts the payload only.
VOID FillCloseMessage(UINT8 *Buffer) {
  ZeroFill(Buffer, kS3CloseMessageSize);
  CopyBytes(Buffer, &gAmdS3SaveSmmCommunicationGuid, sizeof(EFI_GUID));
  WriteLe64(Buffer + 16, kS3CloseMessageLength);
  WriteLe32(Buffer + 24, 1);
  WriteLe32(Buffer + 28, 0);
  WriteLe64(Buffer + 32, (UINT64)(UINTN)mAmdS3LibPrivateData);
}

}  // namespace

EFI_STATUS EFIAPI AmdS3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 existing = PcdGet64(kTokenS3PrivateData);
  if ((hw::ReadMsr(kMsrMmioConfigBase) & 1) == 0) AssertHalt(kHaltS3MmioConfigDisabled);

  // Another module built with the kit created the record already: share it.
  if (existing != 0) {
    // No events are armed on this path; that is left to the module that allocated the record.
    mAmdS3LibPrivateData = (AMD_S3_LIB_PRIVATE_DATA *)(UINTN)existing;
    return EFI_SUCCESS;
  }

  DebugPrint(kDebugLevelS3Save, "AmdS3LibPrivateData allocation\n");
  // The helper returns exactly 16 bytes, the record's size, so a larger record needs a larger
  // allocation. Zero fill means not locked, not closed and no table.
  mAmdS3LibPrivateData = (AMD_S3_LIB_PRIVATE_DATA *)AllocateRuntimeZeroed();
  if (mAmdS3LibPrivateData == NULL) {
    DebugPrint(kDebugLevelS3Save, "AmdS3LibPrivateData allocate fail\n");
    AssertHalt(kHaltS3PrivateDataAllocation);
    return EFI_OUT_OF_RESOURCES;
  }
  PcdSet64(kTokenS3PrivateData, (UINT64)(UINTN)mAmdS3LibPrivateData);
  // The record pointer must be set by now: arming signals the lock event, and its notify writes to
  // the record.
  return ArmKitEvents();
}

VOID EFIAPI AmdS3SaveBootScriptLockNotify(EFI_EVENT Event, VOID *Context) {
  VOID *readyToLock = NULL;
  // The signal sent while arming can arrive before the protocol exists. Returning with the event
  // still open keeps it waiting for the real installation.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &readyToLock)))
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

  // The end offset also counts from the table's start: 0x200 puts FF in bytes 0x200 and 0x201. The
  // marker goes in before Communicate, so the SMM side sees a finished table.
  WriteLe16(table + ReadLe64(table + kS3TableEndOffsetField), kS3TableEndMarker);

  UINT8 *buffer = (UINT8 *)(UINTN)PcdGet64(kTokenS3CommBuffer);
  if (buffer == NULL) {
    AssertHalt(kHaltS3NoCommunicationBuffer);
    return;
  }
  FillCloseMessage(buffer);

  EFI_SMM_COMMUNICATION_PROTOCOL *smm = NULL;
  if (EFI_ERROR(LocateProtocolInterface(&gEfiSmmCommunicationProtocolGuid, &smm)))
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
