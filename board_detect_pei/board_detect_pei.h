// BoardDetectPei: reads the board configuration early in boot, publishes it as configuration
// tokens, hands switch channels to platform services and programs the BMC-side devices. The
// module keeps no writable globals: everything is passed in or looked up again on each use.
#pragma once

#include "uefi/pcd.h"
#include "uefi/pei_services.h"

extern "C" EFI_STATUS EFIAPI BoardDetectPeiEntry(EFI_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices);

// The services pointer the PEI core keeps in the four bytes below the IDT base.
const EFI_PEI_SERVICES **GetPeiServicesFromIdt();
// The PCD PPI, located anew on every call; NULL when it is not installed.
PCD_PPI *GetPcdPpi();
// Writes an 8-bit token through the PCD PPI; returns Value. Without a PCD PPI nothing is written.
UINT8 SetToken8(UINTN TokenNumber, UINT8 Value);
// LocatePpi for instance 0 without a descriptor; *Ppi is NULL unless it is found.
// A lookup that reports success without an interface counts as EFI_NOT_FOUND.
EFI_STATUS LocateFirstPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, VOID **Ppi);

// Core clock of the current AMD P-state in Hz: 200 MHz x FID / DID, DID 0 read as 1.
UINT64 GetCurrentCoreFrequency();
// Spins with PAUSE until the time-stamp counter has moved more than Ticks past its start.
void DelayTscTicks(UINT64 Ticks);

// Notification callbacks, registered by the entry in this order.
EFI_STATUS EFIAPI DeviceProgrammingCallback(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
EFI_STATUS EFIAPI BoardConfigReadoutCallback(EFI_PEI_SERVICES **PeiServices,
                                             EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                             VOID *Ppi);
EFI_STATUS EFIAPI ChannelProgrammingCallback(EFI_PEI_SERVICES **PeiServices,
                                             EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                             VOID *Ppi);
