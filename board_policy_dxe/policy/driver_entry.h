// BoardPolicyDxe: the driver entry, which records the driver's globals, and the
// configuration-token accessor the rest of the driver uses.
#pragma once

#include "common/driver_globals.h"
#include "uefi/pcd.h"

extern "C" EFI_STATUS EFIAPI BoardPolicyDxeEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable);

// Locates the PCD protocol on first use and keeps it; NULL while it cannot be located.
PCD_PROTOCOL *GetPcdProtocol();

// Token reads and writes through the PCD protocol, anew on every call. Without a PCD protocol
// no call is made: reads give 0 and writes are dropped.
UINT8 PcdGet8(UINTN TokenNumber);
UINT32 PcdGet32(UINTN TokenNumber);
UINT64 PcdGet64(UINTN TokenNumber);
void PcdSet64(UINTN TokenNumber, UINT64 Value);

// Heap-buffer list, debug channels and the S3 save kit, in that order, before anything is
// published.
void RunStartupSequence();

VOID EFIAPI PostConnectPolicyNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI M2SlotRecordNotify(EFI_EVENT Event, VOID *Context);
