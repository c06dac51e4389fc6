#include "heap/heap_buffers.h"
#include "policy/driver_entry.h"

void RunStartupSequence() {
  // The heap-buffer list comes first: the debug channels look up their buffers in it.
  SetUpHeapBufferList();
  // DebugPrintInit and the S3 save kit's constructor follow here, in that order, as each lands.
}
