// Register programming through the BMC: ten fixed register writes into two devices on the BMC's
// private bus 0, each followed by a 100 ms busy wait on the time-stamp counter.
#include "bmc_request.h"
#include "board_detect_pei.h"
#include "board_guids.h"
#include "hw/hw.h"

namespace {

struct REGISTER_WRITE {
  UINT8 Device;  // 8-bit slave address
  UINT8 Register;
  UINT8 Value;
};

// Both devices get the same values; 0x6D and 0x6B go in opposite orders on purpose.
const REGISTER_WRITE kRegisterWrites[] = {
    {0x60, 0x74, 0x8D}, {0x60, 0x68, 0x5C}, {0x60, 0x6D, 0x80}, {0x60, 0x6B, 0x4A},
    {0x60, 0x40, 0x97}, {0x80, 0x74, 0x8D}, {0x80, 0x68, 0x5C}, {0x80, 0x6B, 0x4A},
    {0x80, 0x6D, 0x80}, {0x80, 0x40, 0x97},
};

// Private bus ID 0, nothing to read back.
constexpr UINT8 kPrivateBus0 = 0x01;
constexpr UINT8 kNoReadBack = 0x00;

constexpr UINT64 kRowWaitUs = 100000;
// As many as the readout gives the BMC to answer.
constexpr UINTN kRowResends = 10;
constexpr UINT64 kUsPerSecond = 1000000;

constexpr UINT32 kMsrPStateStatus = 0xC0010063;
constexpr UINT32 kMsrPStateDef0 = 0xC0010064;
constexpr UINT64 kFidStepHz = 200000000;

}  // namespace

UINT64 GetCurrentCoreFrequency() {
  UINT32 pstate = (UINT32)(hw::ReadMsr(kMsrPStateStatus) & 0x07);
  UINT64 definition = hw::ReadMsr(kMsrPStateDef0 + pstate);
  UINT64 fid = definition & 0xFF;
  UINT64 did = (definition >> 8) & 0x3F;
  if (did == 0) did = 1;
  // 64-bit: the product passes 32 bits from FID 22 on.
  return kFidStepHz * fid / did;
}

void DelayTscTicks(UINT64 Ticks) {
  UINT64 target = hw::ReadTsc() + Ticks;
  hw::SpinUntilTscPast(target);
}

EFI_STATUS EFIAPI DeviceProgrammingCallback(EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                            VOID *Ppi) {
  const EFI_PEI_SERVICES **services = (const EFI_PEI_SERVICES **)PeiServices;
  VOID *found = NULL;
  EFI_STATUS status = LocateFirstPpi(services, &gIpmiTransportPpiGuid, &found);
  if (EFI_ERROR(status)) return status;
  auto *ipmi = (IPMI_TRANSPORT_PPI *)found;

  // A BMC that is not ready yet loses the rows sent to it: a row whose request fails is sent
  // again after its wait, with one budget of resends for the whole table. A row that fails once
  // the budget is spent ends the table with its status; otherwise the last row's status is the
  // result.
  UINTN resends = kRowResends;
  for (const REGISTER_WRITE &row : kRegisterWrites) {
    for (;;) {
      UINT8 request[5] = {kPrivateBus0, row.Device, kNoReadBack, row.Register, row.Value};
      UINT8 size = 0;
      status = SendMasterWriteRead(ipmi, request, sizeof(request), &size);
      // The clock is read for every request: a P-state change between them changes the next wait.
      DelayTscTicks(kRowWaitUs * GetCurrentCoreFrequency() / kUsPerSecond);
      if (!EFI_ERROR(status)) break;
      if (resends == 0) return status;
      --resends;
    }
  }
  return status;
}
