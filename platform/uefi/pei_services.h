// The PI PEI services table, PPI and notify descriptors, and the PEI PPIs the board-detection
// module uses (read-only variable, stall, SMBus), laid out as the PI PEI core provides them.
#pragma once

#include "base.h"

// Declared ahead because the notify function type names both, while the notify descriptor in turn
// holds a pointer of that function type.
struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

// No count is passed with a descriptor list, so its last entry must carry TERMINATE_LIST or the
// core reads on past the end. A list of a single PPI therefore has the flags 0x80000010.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u

typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

// The PEI core records pointers to the descriptors and does not copy them, so a descriptor and its
// interface must outlive the function that installs them; one on the stack would dangle.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};

// Starts with the same two members as the PPI descriptor, which lets the core read Flags and Guid
// of either kind alike.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef VOID *EFI_PEI_UNUSED_SERVICE;

// As with the boot-services table, position alone identifies a service, so the placeholders
// between the typed members have to stay in number and order.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *InstallPpi)(const EFI_PEI_SERVICES **PeiServices,
                                 const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  // Instance counts from 0 among the PPIs installed under the same GUID. PpiDescriptor may be null
  // when only the interface is wanted.
  EFI_STATUS(EFIAPI *LocatePpi)(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid,
                                UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                VOID **Ppi);
  // A PPI that is already installed triggers the notification too, so the caller need not know
  // whether it or the installer runs first.
  EFI_STATUS(EFIAPI *NotifyPpi)(const EFI_PEI_SERVICES **PeiServices,
                                const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  // The table has no service to give pool back, so each allocation lasts for the rest of PEI and
  // repeated calls use up memory.
  EFI_STATUS(EFIAPI *AllocatePool)(const EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                   VOID **Buffer);
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  EFI_PEI_UNUSED_SERVICE CpuIo;
  EFI_PEI_UNUSED_SERVICE PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};

// {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}
inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};
// {1F4C6F90-B06B-48D8-A201-BAE5F1CD7D56}
inline constexpr EFI_GUID gEfiPeiStallPpiGuid = {
    0x1F4C6F90, 0xB06B, 0x48D8, {0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56}};
// {9CA93627-B65B-4324-A202-C0B461764543}
inline constexpr EFI_GUID gEfiPeiSmbus2PpiGuid = {
    0x9CA93627, 0xB65B, 0x4324, {0xA2, 0x02, 0xC0, 0xB4, 0x61, 0x76, 0x45, 0x43}};

// DataSize holds the capacity of Data on the way in and the size of the variable on the way out.
// When the buffer is too small the call fails but still stores the size needed.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_STATUS(EFIAPI *GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                  const CHAR16 *VariableName, const EFI_GUID *VariableGuid,
                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_PEI_UNUSED_SERVICE NextVariableName;
};

// Resolution is the smallest step of the delay in microseconds. Unlike the Stall of the boot
// services, this one also takes the services table and the PPI itself.
struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFI_STATUS(EFIAPI *Stall)(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_STALL_PPI *This,
                            UINTN Microseconds);
};

// The address goes in without the read/write bit: a device written as 0xA0 in 8-bit form is 0x50
// here. The field keeps seven bits, so storing 0xA0 would silently leave 0x20.
struct EFI_SMBUS_DEVICE_ADDRESS {
  UINTN SmbusDeviceAddress : 7;
};
typedef UINTN EFI_SMBUS_DEVICE_COMMAND;

// The values follow from the order, starting at 0, and are what the PPI receives: EfiSmbusReadByte
// is 4 and EfiSmbusWriteByte is 5. A new entry in the middle would change the operation that later
// names request.
enum EFI_SMBUS_OPERATION : UINT32 {
  EfiSmbusQuickRead,
  EfiSmbusQuickWrite,
  EfiSmbusReceiveByte,
  EfiSmbusSendByte,
  EfiSmbusReadByte,
  EfiSmbusWriteByte,
  EfiSmbusReadWord,
  EfiSmbusWriteWord,
  EfiSmbusReadBlock,
  EfiSmbusWriteBlock,
  EfiSmbusProcessCall,
  EfiSmbusBWBRProcessCall
};

// Identifier tells apart the PPIs of several SMBus controllers, which are all installed under the
// same GUID.
struct EFI_PEI_SMBUS2_PPI {
  EFI_STATUS(EFIAPI *Execute)(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                              BOOLEAN PecCheck, UINTN *Length, VOID *Buffer);
  EFI_PEI_UNUSED_SERVICE ArpDevice;
  EFI_PEI_UNUSED_SERVICE GetArpMap;
  EFI_PEI_UNUSED_SERVICE Notify;
  EFI_GUID Identifier;
};
