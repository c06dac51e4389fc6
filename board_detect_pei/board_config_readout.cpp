// Board configuration readout: once the BMC answers (or has had its chances), select the board
// inputs behind the channel switch on bus 5, read the two input bytes and publish their bit
// fields as configuration tokens.
#include "bmc_request.h"
#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_tokens.h"
#include "channel_switch.h"

namespace {

constexpr UINTN kReadinessAttempts = 10;
constexpr UINTN kReadinessStallUs = 100000;

// Token 4: A bits 0..3 become value bits 3..0.
UINT8 ReversedLowNibble(UINT8 A) {
  return (UINT8)(((A & 0x01) << 3) | ((A & 0x02) << 1) | ((A & 0x04) >> 1) | ((A & 0x08) >> 3));
}

// Token 443: A bit 5 becomes value bit 0, A bit 4 becomes value bit 1.
UINT8 SwappedBits5And4(UINT8 A) {
  return (UINT8)(((A >> 5) & 0x01) | ((A >> 3) & 0x02));
}

BOOLEAN AnsweredOneByte(EFI_STATUS Status, UINT8 ResponseSize) {
  return !EFI_ERROR(Status) && ResponseSize == 1;
}

// Asks the BMC for one byte of the channel switch (read back after writing 0x00) until it
// answers, at most ten times. The readout goes on either way: a silent BMC only costs the waits.
void WaitForBmc(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_STALL_PPI *Stall,
                IPMI_TRANSPORT_PPI *Ipmi) {
  for (UINTN attempt = 0; attempt < kReadinessAttempts; ++attempt) {
    UINT8 request[4] = {kSwitchBusByte, kSwitchSlaveAddress, 0x01, 0x00};
    UINT8 size = 0;
    EFI_STATUS status = SendMasterWriteRead(Ipmi, request, sizeof(request), &size);
    if (AnsweredOneByte(status, size)) return;
    Stall->Stall(PeiServices, Stall, kReadinessStallUs);
  }
}

}  // namespace

EFI_STATUS EFIAPI BoardConfigReadoutCallback(EFI_PEI_SERVICES **PeiServices,
                                             EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                             VOID *Ppi) {
  const EFI_PEI_SERVICES **services = (const EFI_PEI_SERVICES **)PeiServices;
  VOID *smbus = NULL;
  VOID *stall = NULL;
  VOID *ipmi = NULL;
  VOID *bytes = NULL;
  // SMBus is not used here, but the readout does not run on a platform without it.
  EFI_STATUS status = LocateFirstPpi(services, &gEfiPeiSmbus2PpiGuid, &smbus);
  if (EFI_ERROR(status)) return status;
  status = LocateFirstPpi(services, &gEfiPeiStallPpiGuid, &stall);
  if (EFI_ERROR(status)) return status;
  status = LocateFirstPpi(services, &gIpmiTransportPpiGuid, &ipmi);
  if (EFI_ERROR(status)) return status;

  WaitForBmc(services, (EFI_PEI_STALL_PPI *)stall, (IPMI_TRANSPORT_PPI *)ipmi);

  status = LocateFirstPpi(services, &gByteAccessPpiGuid, &bytes);
  if (EFI_ERROR(status)) return status;
  auto *bus = (BYTE_ACCESS_PPI *)bytes;

  // The inputs answer only while the switch selects their channel; the channel hand-off
  // deselects it again.
  status = bus->WriteByte(services, kBoardInputBus, kChannelSwitch, kRegister0, kBoardInputChannel);
  if (EFI_ERROR(status)) return status;

  UINT8 a = 0;
  BOOLEAN haveA = !EFI_ERROR(bus->ReadByte(services, kBoardInputBus, kBoardInputA, kRegister0, &a));
  UINT8 token443 = 0;
  if (haveA) {
    SetToken8(kTokenBoardConfig, ReversedLowNibble(a));
    token443 = SwappedBits5And4(a);
  }

  UINT8 b = 0;
  status = bus->ReadByte(services, kBoardInputBus, kBoardInputB, kRegister0, &b);
  if (EFI_ERROR(status)) return status;
  SetToken8(kTokenRiserConfig, (UINT8)(b & 0x07));
  SetToken8(kTokenSlotConfig, (UINT8)((b >> 3) & 0x07));
  SetToken8(kTokenChannel2Option, (UINT8)(b >> 6));
  if (haveA) SetToken8(kTokenChannel4Option, token443);
  return status;
}
