#include "policy/driver_entry.h"

void RunStartupSequence() {
  // The heap-buffer handover, DebugPrintInit and the S3 save kit's constructor run here, in
  // that order, as each lands.
}
