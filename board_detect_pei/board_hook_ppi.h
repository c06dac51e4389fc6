// The board-hook PPI: ten pointer-sized entries with fixed answers for other PEI modules.
#pragma once

#include "uefi/base.h"

struct BOARD_HOOK_PPI {
  BOOLEAN(EFIAPI *FixedFalse)();
  VOID *Reserved1;
  VOID *Reserved2;
  // Fills the 4-byte Output with 3A 1B 01 01 and sets *Flag to 1.
  EFI_STATUS(EFIAPI *GetFixedConfig)(VOID *Unused1, VOID *Unused2, UINT8 *Output, UINT8 *Flag);
  BOOLEAN(EFIAPI *FixedTrue)();
  VOID *Reserved5[5];
};

static_assert(sizeof(BOARD_HOOK_PPI) == 10 * sizeof(VOID *));

extern const BOARD_HOOK_PPI gBoardHookPpi;
