#include "diagnostics/debug_print.h"

#include "diagnostics/debug_config.h"
#include "format/print_engine.h"

namespace {

// Asks every channel once, without stopping at the first enabled one: each IsEnabled may have
// effects a debugger watches, so every message costs the same calls.
BOOLEAN AnyChannelEnabled() {
  BOOLEAN any = FALSE;
  for (UINTN i = 0; DebugChannelTable[i] != NULL; ++i) {
    if (DebugChannelTable[i]->IsEnabled()) any = TRUE;
  }
  return any;
}

}  // namespace

VOID DebugPrintVa(UINT64 Level, const CHAR8 *Format, ArgList *Args) {
  if (DebugPrintEnable == 0) return;

  CHAR8 text[kDebugPrintBufferSize];
  UINTN length = PrintToBufferVa(text, sizeof(text), Format, Args);

  if (!AnyChannelEnabled()) return;
  for (UINTN i = 0; DebugChannelTable[i] != NULL; ++i) {
    const DEBUG_CHANNEL *channel = DebugChannelTable[i];
    if (!channel->IsEnabled()) continue;
    UINT64 mask = DebugPrintFilter;
    channel->GetFilter(&mask);
    if ((Level & mask) == 0) continue;
    channel->Write(text, length);
  }
}

EFI_STATUS DebugPrintInit() {
  if (!AnyChannelEnabled()) return EFI_SUCCESS;
  for (UINTN i = 0; DebugChannelTable[i] != NULL; ++i) {
    if (DebugChannelTable[i]->IsEnabled()) DebugChannelTable[i]->Init();
  }
  return EFI_SUCCESS;
}
