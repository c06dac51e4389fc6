#include "board_detect_pei.h"

EFI_STATUS LocateFirstPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, VOID **Ppi) {
  *Ppi = NULL;
  return (*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, Ppi);
}
