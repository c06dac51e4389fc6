#include "board_detect_pei.h"

EFI_STATUS LocateFirstPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, VOID **Ppi) {
  *Ppi = NULL;
  EFI_STATUS status = (*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, Ppi);
  // A lookup that reports success without an interface found nothing to call.
  if (!EFI_ERROR(status) && *Ppi == NULL) return EFI_NOT_FOUND;
  return status;
}
