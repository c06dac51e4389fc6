// The board-hook protocol: twelve 64-bit slots, a constant table for the life of the driver.
#pragma once

#include "uefi/base.h"

struct BOARD_HOOK_PROTOCOL {
  BOOLEAN(EFIAPI *FixedFalse)();          // slot 0
  UINTN(EFIAPI *FixedZero)();             // slot 1
  BOOLEAN(EFIAPI *FixedFalseAgain)();     // slot 2, the same operation as slot 0
  VOID *Reserved3;                        // slot 3
  EFI_STATUS(EFIAPI *CollectOnboardLanMacs)(UINT8 *FirstList, UINT8 *SecondList);  // slot 4
  BOOLEAN(EFIAPI *FixedTrue)();           // slot 5
  VOID *Reserved6[6];                     // slots 6 to 11
};

static_assert(sizeof(BOARD_HOOK_PROTOCOL) == 12 * sizeof(UINT64) || sizeof(VOID *) == 4);

extern const BOARD_HOOK_PROTOCOL gBoardHookProtocol;

EFI_STATUS EFIAPI CollectOnboardLanMacs(UINT8 *FirstList, UINT8 *SecondList);
