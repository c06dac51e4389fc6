// The driver's globals: the image handle and service tables its entry records, used by every
// folder of the driver. NULL until the entry has run; each boot loads the image afresh.
#pragma once

#include "uefi/boot_services.h"
#include "uefi/module_data.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// LocateProtocol into a typed interface pointer. The service writes a VOID *; it gets one of its
// own rather than the caller's pointer reinterpreted as one.
template <typename Interface>
EFI_STATUS LocateProtocolInterface(const EFI_GUID *Protocol, Interface **Found) {
  VOID *found = NULL;
  EFI_STATUS status = gBS->LocateProtocol(Protocol, NULL, &found);
  *Found = (Interface *)found;
  return status;
}
