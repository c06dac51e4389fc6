#include "policy/driver_entry.h"

VOID EFIAPI PostConnectPolicyNotify(EFI_EVENT Event, VOID *Context) {
  // One-shot: never runs again.
  gBS->CloseEvent(Event);
}
