// Module entry: registers the three platform-PPI notifications, turns Setup byte 4062 into
// token 501 and installs the board-hook PPI.
#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_hook_ppi.h"
#include "board_tokens.h"

namespace {

// The terminate flag makes each descriptor a complete one-element list; without it the PEI core
// would read past it for another entry.
constexpr UINTN kNotifyFlags =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Each registered as a list of its own.
const EFI_PEI_NOTIFY_DESCRIPTOR kDeviceProgrammingNotify = {
    kNotifyFlags, const_cast<EFI_GUID *>(&gIpmiTransportPpiGuid), &DeviceProgrammingCallback};
// The byte-access PPI only triggers the callback, which looks up SMBus, stall and IPMI itself and
// returns early if one is absent.
const EFI_PEI_NOTIFY_DESCRIPTOR kBoardConfigReadoutNotify = {
    kNotifyFlags, const_cast<EFI_GUID *>(&gByteAccessPpiGuid), &BoardConfigReadoutCallback};
const EFI_PEI_NOTIFY_DESCRIPTOR kChannelProgrammingNotify = {
    kNotifyFlags, const_cast<EFI_GUID *>(&gChannelProgrammingPpiGuid), &ChannelProgrammingCallback};

// Must stay above the option offset, because PublishSetupOption indexes the buffer without a range
// check.
constexpr UINTN kSetupBufferSize = 4092;
constexpr UINTN kSetupOptionOffset = 4062;
const CHAR16 kSetupName[] = u"Setup";

BOOLEAN EFIAPI FixedFalse() {
  return FALSE;
}
BOOLEAN EFIAPI FixedTrue() {
  return TRUE;
}

// Ignores its first two arguments; Output must have room for four bytes, and neither pointer is
// checked.
EFI_STATUS EFIAPI GetFixedConfig(VOID *, VOID *, UINT8 *Output, UINT8 *Flag) {
  Output[0] = 0x3A;
  Output[1] = 0x1B;
  Output[2] = 0x01;
  Output[3] = 0x01;
  *Flag = 1;
  return EFI_SUCCESS;
}

// Token 501 becomes 0xFF when Setup byte 4062 is non-zero; otherwise it is left alone.
void PublishSetupOption(const EFI_PEI_SERVICES **PeiServices) {
  VOID *ppi = NULL;
  if (EFI_ERROR(LocateFirstPpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, &ppi))) return;
  auto *variables = (EFI_PEI_READ_ONLY_VARIABLE2_PPI *)ppi;
  // Cleared first, so a Setup variable shorter than 4063 bytes reads as zero at the byte.
  UINT8 setup[kSetupBufferSize];
  for (UINTN i = 0; i < kSetupBufferSize; ++i) setup[i] = 0;
  // Passes the capacity in: a Setup variable longer than 4092 bytes fails with
  // EFI_BUFFER_TOO_SMALL, and the token stays as it was.
  UINTN size = kSetupBufferSize;
  EFI_STATUS status =
      variables->GetVariable(variables, kSetupName, &gSetupVariableGuid, NULL, &size, setup);
  if (EFI_ERROR(status) || setup[kSetupOptionOffset] == 0) return;
  PCD_PPI *pcd = GetPcdPpi();
  // Written 64 bits wide, so SetToken8 does not fit; a Setup byte of 0x01 also gives 0xFF.
  if (pcd != NULL) pcd->Set64(kTokenSetupOption, 0xFF);
}

void InstallBoardHookPpi(const EFI_PEI_SERVICES **PeiServices) {
  VOID *memory = NULL;
  // The PEI core keeps the descriptor's address rather than a copy, so it must outlive this
  // function and cannot sit on the stack.
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR), &memory)))
    return;
  auto *descriptor = (EFI_PEI_PPI_DESCRIPTOR *)memory;
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = const_cast<EFI_GUID *>(&gBoardHookPpiGuid);
  descriptor->Ppi = const_cast<BOARD_HOOK_PPI *>(&gBoardHookPpi);
  (*PeiServices)->InstallPpi(PeiServices, descriptor);
}

}  // namespace

const BOARD_HOOK_PPI gBoardHookPpi = {&FixedFalse,     NULL,       NULL,
                                      &GetFixedConfig, &FixedTrue, {NULL, NULL, NULL, NULL, NULL}};

// Statuses of the registrations are dropped, so a failed one neither stops the later steps nor
// changes the returned EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI BoardDetectPeiEntry(EFI_HANDLE FileHandle,
                                                 const EFI_PEI_SERVICES **PeiServices) {
  (*PeiServices)->NotifyPpi(PeiServices, &kDeviceProgrammingNotify);
  (*PeiServices)->NotifyPpi(PeiServices, &kBoardConfigReadoutNotify);
  (*PeiServices)->NotifyPpi(PeiServices, &kChannelProgrammingNotify);
  PublishSetupOption(PeiServices);
  InstallBoardHookPpi(PeiServices);
  return EFI_SUCCESS;
}
