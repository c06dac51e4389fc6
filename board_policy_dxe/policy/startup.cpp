#include "diagnostics/debug_print.h"
#include "heap/heap_buffers.h"
#include "policy/amd_s3_save.h"
#include "policy/driver_entry.h"

// The heap-buffer list comes first: the HDT channel looks up its buffer there when the debug
// channels are initialised, and the S3 save kit already prints.
void RunStartupSequence() {
  SetUpHeapBufferList();
  DebugPrintInit();
  AmdS3SaveLibConstructor(gImageHandle, gST);
}
