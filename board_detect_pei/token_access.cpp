// Finding the PEI services and the PCD PPI without a global variable, and token writes.
#include "board_detect_pei.h"
#include "board_guids.h"
#include "hw/hw.h"

const EFI_PEI_SERVICES **GetPeiServicesFromIdt() {
  IA32_DESCRIPTOR idtr;
  hw::ReadIdtr(&idtr);
  // The PEI core stores the 32-bit address of its services pointer just below the IDT.
  const UINT32 *slot = (const UINT32 *)(idtr.Base - sizeof(UINT32));
  return (const EFI_PEI_SERVICES **)(UINTN)*slot;
}

PCD_PPI *GetPcdPpi() {
  const EFI_PEI_SERVICES **services = GetPeiServicesFromIdt();
  VOID *ppi = NULL;
  EFI_STATUS status = (*services)->LocatePpi(services, &gPcdPpiGuid, 0, NULL, &ppi);
  if (EFI_ERROR(status)) return NULL;
  return (PCD_PPI *)ppi;
}

UINT8 SetToken8(UINTN TokenNumber, UINT8 Value) {
  PCD_PPI *pcd = GetPcdPpi();
  if (pcd != NULL) pcd->Set8(TokenNumber, Value);
  return Value;
}
