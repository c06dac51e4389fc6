// Channel programming hand-off: binds switch channels 0x02 and 0x04 to tokens 442 and 443 in the
// platform's channel settings, has the three settings blocks filled, passes the first two to the
// channel programming service, and releases the channel switch.
#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_tokens.h"
#include "channel_switch.h"
#include "uefi/board_services.h"

namespace {

constexpr UINT8 kChannel2 = 0x02;
constexpr UINT8 kChannel4 = 0x04;
constexpr UINTN kSettingsBlockSize = 60;
constexpr UINTN kSettingsEntryCount = 5;

constexpr UINT8 kSmbusDevice74 = 0x74;

void WriteZeroToDevice74(EFI_PEI_SMBUS2_PPI *Smbus) {
  // The service receives the whole word, of which only 7 bits are the address; the others are
  // padding, which initialisers need not clear. Cleared here, they hold zero, not whatever the
  // stack held.
  EFI_SMBUS_DEVICE_ADDRESS address;
  __builtin_memset(&address, 0, sizeof(address));
  address.SmbusDeviceAddress = kSmbusDevice74;
  UINT8 data = 0x00;
  UINTN length = 1;
  Smbus->Execute(Smbus, address, 0x00, EfiSmbusWriteByte, FALSE, &length, &data);
}

}  // namespace

EFI_STATUS EFIAPI ChannelProgrammingCallback(EFI_PEI_SERVICES **PeiServices,
                                             EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                             VOID *Ppi) {
  const EFI_PEI_SERVICES **services = (const EFI_PEI_SERVICES **)PeiServices;
  VOID *found = NULL;
  if (EFI_ERROR(LocateFirstPpi(services, &gEfiPeiSmbus2PpiGuid, &found))) return EFI_SUCCESS;
  WriteZeroToDevice74((EFI_PEI_SMBUS2_PPI *)found);

  VOID *bytes = NULL;
  LocateFirstPpi(services, &gByteAccessPpiGuid, &bytes);

  if (EFI_ERROR(LocateFirstPpi(services, &gChannelSettingsPpiGuid, &found))) return EFI_SUCCESS;
  auto *settings = (CHANNEL_SETTINGS_PPI *)found;
  // The services are handed token numbers, not values: they read the tokens themselves.
  settings->BindChannel(services, kSwitchBusByte, kSwitchSlaveAddress, kChannel2,
                        kTokenChannel2Option);
  settings->BindChannel(services, kSwitchBusByte, kSwitchSlaveAddress, kChannel4,
                        kTokenChannel4Option);
  // Filled by the settings service; the third block is not handed on.
  UINT8 first[kSettingsBlockSize];
  UINT8 second[kSettingsBlockSize];
  UINT8 third[kSettingsBlockSize];
  settings->FillSettings(first, second, third);

  if (!EFI_ERROR(LocateFirstPpi(services, &gChannelProgrammingPpiGuid, &found))) {
    auto *programming = (CHANNEL_PROGRAMMING_PPI *)found;
    programming->ProgramChannel(services, kSwitchBusByte, kSwitchSlaveAddress, kChannel2, first,
                                kSettingsEntryCount);
    programming->ProgramChannel(services, kSwitchBusByte, kSwitchSlaveAddress, kChannel4, second,
                                kSettingsEntryCount);
  }

  // Undo the board-input selection of the readout.
  auto *bus = (BYTE_ACCESS_PPI *)bytes;
  if (bus != NULL) bus->WriteByte(services, kBoardInputBus, kChannelSwitch, kRegister0, kNoChannel);
  return EFI_SUCCESS;
}
