// Kept out of the PEI module: a writable global. The module runs in place from flash, where a
// store goes nowhere, so the image checks must refuse it.
#include "uefi/base.h"

UINT32 gNotificationCount;

UINT32 CountNotification() {
  return ++gNotificationCount;
}
