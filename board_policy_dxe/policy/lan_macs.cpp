#include "policy/board_hook.h"
#include "policy/driver_entry.h"

EFI_STATUS EFIAPI CollectOnboardLanMacs(UINT8 *FirstList, UINT8 *SecondList) {
  return EFI_SUCCESS;
}
