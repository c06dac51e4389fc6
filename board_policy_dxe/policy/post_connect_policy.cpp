// After PCI enumeration: makes sure the onboard network controllers trained (resetting the
// machine at most three times in a row when one did not), then hides the Setup questions that
// do not apply to the board options and to the controllers actually found.
#include "board_guids.h"
#include "board_tokens.h"
#include "hw/hw.h"
#include "policy/driver_entry.h"
#include "policy/pcie_probes.h"
#include "uefi/board_services.h"

namespace {

// Board configurations (token 4) whose network controllers are checked for presence.
constexpr UINT8 kBoardConfigCheckedA = 12;
constexpr UINT8 kBoardConfigCheckedB = 14;

// Subsystem dword of the LAN port 1 controller that has a partner below LAN port 3.
constexpr UINT32 kPairedControllerSubsystem = 0x0000091F;

// Presence retry counter: battery-backed CMOS byte, counting resets in a row.
constexpr UINT16 kCmosIndexPort = 0x70;
constexpr UINT16 kCmosDataPort = 0x71;
constexpr UINT8 kRetryCounterIndex = 0x58;
constexpr UINT8 kMaxPresenceResets = 3;

constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 0x06;

// Registers of device 0, function 0 of a bus, read through the ECAM window.
constexpr UINT16 kIdOffset = 0x00;
constexpr UINT16 kSubsystemOffset = 0x2C;
constexpr UINT16 kExpansionRomOffset = 0x30;
constexpr UINT32 kNoFunction = 0xFFFFFFFF;

// The option-ROM questions of LAN port 1; 1819 is also the port's own question.
constexpr UINT16 kLan1RomStandsForIntel = 1819;  // stands for an Intel option-ROM controller
constexpr UINT16 kLan1RomStandsForOther = 1820;  // stands for any other (or no) controller
constexpr UINT16 kLan1RomStandsForBar = 1821;    // stands when the ROM base register is set

constexpr UINT32 kIntelOptionRomIds[] = {0x15218086, 0x10FB8086, 0x15338086};

struct LanPort {
  UINTN RootPortToken;
  UINT16 Question;  // hidden when no function answers on the port
};

constexpr LanPort kLanPorts[] = {
    {kTokenLan1RootPort, 1819},
    {kTokenLan2RootPort, 1823},
    {kTokenLan3RootPort, 1825},
    {kTokenLan4RootPort, 1827},
};

// Questions that depend on the riser (token 446 = 3 or 6 hides them all).
constexpr UINT16 kRiserQuestions[] = {1840, 1842, 1844, 1846, 1848, 1850, 1852};
constexpr UINT16 kQuestionNotForThisSlotConfig = 1783;
constexpr UINT16 kQuestionBoardOption = 1779;

constexpr CHAR8 kSetupVariableName[] = "Setup";

UINT32 ReadFunction0(UINT8 Bus, UINT16 Offset) {
  return hw::MmioRead32(EcamAddress(PciAddress(Bus, 0, 0), Offset));
}

void Suppress(SETUP_CONTROL_PROTOCOL *SetupControl, UINT16 Question) {
  SetupControl->SuppressSetupQuestion(kSetupVariableName, Question);
}

void WriteRetryCounter(UINT8 Value) {
  hw::IoWrite8(kCmosIndexPort, kRetryCounterIndex);
  hw::IoWrite8(kCmosDataPort, Value);
}

// A controller is missing: reset to let it train again, unless that has failed three times in
// a row already, in which case the counter starts over and the boot goes on without it.
void RetryOrGiveUp() {
  hw::IoWrite8(kCmosIndexPort, kRetryCounterIndex);
  UINT8 Counter = hw::IoRead8(kCmosDataPort);
  if (Counter < kMaxPresenceResets) {
    hw::IoWrite8(kCmosDataPort, (UINT8)(Counter + 1));
    hw::IoWrite8(kResetControlPort, kFullReset);
    for (;;) hw::CpuPause();  // the reset takes the machine away
  }
  WriteRetryCounter(0);
}

UINT8 NetworkBusBelow(UINTN RootPortToken) {
  return FindNetworkBus(TranslateRootPortToken(PcdGet32(RootPortToken)));
}

void CheckNetworkControllers() {
  UINT8 Lan1Bus = NetworkBusBelow(kTokenLan1RootPort);
  if (ReadFunction0(Lan1Bus, kIdOffset) == kNoFunction) {
    RetryOrGiveUp();
    return;
  }
  if (ReadFunction0(Lan1Bus, kSubsystemOffset) == kPairedControllerSubsystem) {
    UINT8 Lan3Bus = NetworkBusBelow(kTokenLan3RootPort);
    if (ReadFunction0(Lan3Bus, kIdOffset) == kNoFunction) {
      RetryOrGiveUp();
      return;
    }
  }
  WriteRetryCounter(0);
}

void SuppressByBoardOptions(SETUP_CONTROL_PROTOCOL *SetupControl) {
  UINT8 Riser = PcdGet8(kTokenRiserConfig);
  if (Riser == 3 || Riser == 6)
    for (UINT16 Question : kRiserQuestions) Suppress(SetupControl, Question);

  switch (PcdGet8(kTokenSlotConfig)) {
    case 3:
      break;
    case 5:
      Suppress(SetupControl, kQuestionNotForThisSlotConfig);
      Suppress(SetupControl, 1850);
      Suppress(SetupControl, 1852);
      break;
    case 6:
      Suppress(SetupControl, 1840);
      break;
    default:
      Suppress(SetupControl, kQuestionNotForThisSlotConfig);
      break;
  }

  if (PcdGet8(kTokenBoardOption) != 1) Suppress(SetupControl, kQuestionBoardOption);
}

BOOLEAN HasIntelOptionRom(UINT32 Id) {
  for (UINT32 Known : kIntelOptionRomIds)
    if (Id == Known) return TRUE;
  return FALSE;
}

// Exactly one of the three option-ROM questions of LAN port 1 stays: the one that fits the
// controller found there (an absent controller included).
void SuppressLan1RomQuestions(SETUP_CONTROL_PROTOCOL *SetupControl, UINT8 Bus, UINT32 Id) {
  UINT32 Rom = ReadFunction0(Bus, kExpansionRomOffset);
  if (Rom != 0 && Rom != 0xFFFFFFFF) {
    Suppress(SetupControl, kLan1RomStandsForIntel);
    Suppress(SetupControl, kLan1RomStandsForOther);
  } else if (HasIntelOptionRom(Id)) {
    Suppress(SetupControl, kLan1RomStandsForOther);
    Suppress(SetupControl, kLan1RomStandsForBar);
  } else {
    Suppress(SetupControl, kLan1RomStandsForIntel);
    Suppress(SetupControl, kLan1RomStandsForBar);
  }
}

void SuppressByLanPorts(SETUP_CONTROL_PROTOCOL *SetupControl) {
  for (const LanPort &Port : kLanPorts) {
    // The translated port address is used as it is, even when the port does not exist.
    UINT8 Bus = FindDeepestPresentBus(TranslateRootPortToken(PcdGet32(Port.RootPortToken)));
    UINT32 Id = ReadFunction0(Bus, kIdOffset);
    if (Id == kNoFunction) Suppress(SetupControl, Port.Question);
    if (Port.RootPortToken == kTokenLan1RootPort) SuppressLan1RomQuestions(SetupControl, Bus, Id);
  }
}

}  // namespace

VOID EFIAPI PostConnectPolicyNotify(EFI_EVENT Event, VOID *Context) {
  // One-shot: never runs again.
  gBS->CloseEvent(Event);

  // Without the setup-control service nothing runs, not even the presence check.
  SETUP_CONTROL_PROTOCOL *SetupControl = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gSetupControlProtocolGuid, NULL, (VOID **)&SetupControl)) ||
      SetupControl == NULL)
    return;

  UINT8 BoardConfig = PcdGet8(kTokenBoardConfig);
  if (BoardConfig == kBoardConfigCheckedA || BoardConfig == kBoardConfigCheckedB)
    CheckNetworkControllers();

  SuppressByBoardOptions(SetupControl);
  SuppressByLanPorts(SetupControl);
}
