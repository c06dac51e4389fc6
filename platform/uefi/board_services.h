// Interfaces of the firmware's own services that the board modules call. Each service is
// provided by another module of the firmware; only the operations the board modules use are
// typed, the others are placeholders that keep the positions.
#pragma once

#include "pei_services.h"

typedef VOID *BOARD_UNUSED_SERVICE;

// Setup-control service (DXE): hides a question of a Setup form.
struct SETUP_CONTROL_PROTOCOL {
  EFI_STATUS(EFIAPI *SuppressSetupQuestion)(const CHAR8 *VariableName, UINT16 Question);
};

// SMBIOS table service (DXE): the fifth operation adds one structure to the table.
struct SMBIOS_TABLE_PROTOCOL {
  BOARD_UNUSED_SERVICE Reserved[4];
  EFI_STATUS(EFIAPI *AddSmbiosStructure)(VOID *Structure, UINTN Size);
};

// IPMI transport (PEI): the fourth operation sends one request to the BMC and waits for the
// response. ResponseSize holds the capacity on the way in and the bytes received on the way out.
struct IPMI_TRANSPORT_PPI {
  BOARD_UNUSED_SERVICE Reserved[3];
  EFI_STATUS(EFIAPI *SendCommand)(IPMI_TRANSPORT_PPI *This, UINT8 NetFunction, UINT8 Lun,
                                  UINT8 Command, UINT8 *Request, UINT32 RequestSize,
                                  UINT8 *Response, UINT8 *ResponseSize);
};

// Byte access to the I2C buses of the board (PEI), 7-bit device addresses.
struct BYTE_ACCESS_PPI {
  BOARD_UNUSED_SERVICE Reserved;
  EFI_STATUS(EFIAPI *WriteByte)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                                UINT8 Register, UINT8 Value);
  EFI_STATUS(EFIAPI *ReadByte)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Device,
                               UINT8 Register, UINT8 *Value);
};

// Channel settings (PEI): binds switch channels to configuration tokens and fills the settings
// blocks that the channel programming service consumes.
struct CHANNEL_SETTINGS_PPI {
  BOARD_UNUSED_SERVICE Reserved;
  EFI_STATUS(EFIAPI *FillSettings)(VOID *FirstBlock, VOID *SecondBlock, VOID *ThirdBlock);
  EFI_STATUS(EFIAPI *BindChannel)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                                  UINT8 SwitchAddress, UINT8 ChannelMask, UINTN TokenNumber);
};

// Channel programming (PEI): programs the devices behind one switch channel.
struct CHANNEL_PROGRAMMING_PPI {
  EFI_STATUS(EFIAPI *ProgramChannel)(const EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                                     UINT8 SwitchAddress, UINT8 ChannelMask, VOID *Block,
                                     UINTN EntryCount);
};
