/*
 * Starts the driver and gives the rest of it access to configuration tokens. The entry point fills
 * the global table pointers, runs the start-up sequence, installs the board-hook table and arms
 * two connect notifies. Token reads and writes share one cached PCD protocol pointer.
 */
#include "policy/driver_entry.h"

#include "board_guids.h"
#include "policy/board_hook.h"

namespace {

DXE_GLOBAL PCD_PROTOCOL *mPcd = NULL;

BOOLEAN EFIAPI FixedFalse() {
  return FALSE;
}
UINTN EFIAPI FixedZero() {
  return 0;
}
BOOLEAN EFIAPI FixedTrue() {
  return TRUE;
}

// Arms a one-shot notify function on installations of the connect-notify protocol.
void ArmConnectNotify(EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify) {
  EFI_EVENT event = NULL;
  // Without an event the notify is left out and the driver still starts.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Notify, NULL, &event))) return;
  VOID *registration = NULL;
  gBS->RegisterProtocolNotify(&gConnectNotifyProtocolGuid, event, &registration);
}

}  // namespace

// Callers reach the functions by slot position, so the order and the NULL slots must stay as they
// are.
const BOARD_HOOK_PROTOCOL gBoardHookProtocol = {&FixedFalse,
                                                &FixedZero,
                                                &FixedFalse,
                                                NULL,
                                                &CollectOnboardLanMacs,
                                                &FixedTrue,
                                                {NULL, NULL, NULL, NULL, NULL, NULL}};

PCD_PROTOCOL *GetPcdProtocol() {
  // While the pointer is still NULL, each call searches again, so a PCD protocol installed later
  // is picked up.
  if (mPcd == NULL) LocateProtocolInterface(&gPcdProtocolGuid, &mPcd);
  return mPcd;
}

UINT8 PcdGet8(UINTN TokenNumber) {
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  return pcd != NULL ? pcd->Get8(TokenNumber) : 0;
}

UINT32 PcdGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  return pcd != NULL ? pcd->Get32(TokenNumber) : 0;
}

UINT64 PcdGet64(UINTN TokenNumber) {
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  // A result of 0 can mean a stored zero or no PCD protocol; the S3 constructor takes either as no
  // record yet.
  return pcd != NULL ? pcd->Get64(TokenNumber) : 0;
}

void PcdSet64(UINTN TokenNumber, UINT64 Value) {
  PCD_PROTOCOL *pcd = GetPcdProtocol();
  if (pcd != NULL) pcd->Set64(TokenNumber, Value);
}

extern "C" EFI_STATUS EFIAPI BoardPolicyDxeEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  // These come before everything else because the start-up steps and the token functions call
  // through gBS.
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  RunStartupSequence();

  EFI_HANDLE handle = NULL;
  // A NULL handle makes the firmware create a new one for the interface.
  gBS->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                const_cast<BOARD_HOOK_PROTOCOL *>(&gBoardHookProtocol));
  ArmConnectNotify(TPL_CALLBACK, &PostConnectPolicyNotify);
  ArmConnectNotify(TPL_NOTIFY, &M2SlotRecordNotify);
  return EFI_SUCCESS;
}
