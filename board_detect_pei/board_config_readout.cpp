#include "board_detect_pei.h"

// Filled in with its own change; for now the notification only arrives.
EFI_STATUS EFIAPI BoardConfigReadoutCallback(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                     VOID *Ppi) {
  return EFI_SUCCESS;
}
