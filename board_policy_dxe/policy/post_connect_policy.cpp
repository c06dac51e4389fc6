// After PCI enumeration: makes sure the onboard network controllers trained (resetting the
// machine at most three times in a row when one did not), then hides the Setup questions that
// do not apply to the board options and to the controllers actually found.
#include "board_guids.h"
#include "board_tokens.h"
#include "common/pci_config.h"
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

// Setup questions. Each LAN port has one, hidden when no function answers on the port.
constexpr UINT16 kQuestionLan1 = 1819;
constexpr UINT16 kQuestionLan2 = 1823;
constexpr UINT16 kQuestionLan3 = 1825;
constexpr UINT16 kQuestionLan4 = 1827;

// The option-ROM questions of LAN port 1, one of which stays; the port's own question is one.
constexpr UINT16 kLan1RomStandsForIntel = kQuestionLan1;  // an Intel option-ROM controller
constexpr UINT16 kLan1RomStandsForOther = 1820;           // any other (or no) controller
constexpr UINT16 kLan1RomStandsForBar = 1821;             // the ROM base register is set

// The riser's questions, in the order they are hidden (token 446 = 3 or 6 hides them all); the
// slot configuration (token 447) hides some of them as well.
constexpr UINT16 kQuestionRiser1 = 1840;
constexpr UINT16 kQuestionRiser2 = 1842;
constexpr UINT16 kQuestionRiser3 = 1844;
constexpr UINT16 kQuestionRiser4 = 1846;
constexpr UINT16 kQuestionRiser5 = 1848;
constexpr UINT16 kQuestionRiser6 = 1850;
constexpr UINT16 kQuestionRiser7 = 1852;
constexpr UINT16 kRiserQuestions[] = {kQuestionRiser1, kQuestionRiser2, kQuestionRiser3,
                                      kQuestionRiser4, kQuestionRiser5, kQuestionRiser6,
                                      kQuestionRiser7};

constexpr UINT16 kQuestionNotForThisSlotConfig = 1783;
constexpr UINT16 kQuestionBoardOption = 1779;

constexpr UINT32 kIntelOptionRomIds[] = {0x15218086, 0x10FB8086, 0x15338086};

struct LanPort {
  UINTN RootPortToken;
  UINT16 Question;
};

constexpr LanPort kLanPorts[] = {
    {kTokenLan1RootPort, kQuestionLan1},
    {kTokenLan2RootPort, kQuestionLan2},
    {kTokenLan3RootPort, kQuestionLan3},
    {kTokenLan4RootPort, kQuestionLan4},
};

constexpr CHAR8 kSetupVariableName[] = "Setup";

// Registers of device 0, function 0 of a bus.
UINT32 ReadFunction0(UINT8 Bus, UINT32 Offset) {
  return ConfigRead32(PciAddress(Bus, 0, 0), Offset);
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
  UINT8 counter = hw::IoRead8(kCmosDataPort);
  if (counter < kMaxPresenceResets) {
    hw::IoWrite8(kCmosDataPort, (UINT8)(counter + 1));
    hw::IoWrite8(kResetControlPort, kFullReset);
    for (;;) hw::CpuPause();  // the reset takes the machine away
  }
  WriteRetryCounter(0);
}

UINT8 NetworkBusBelow(UINTN RootPortToken) {
  return FindNetworkBus(TranslateRootPortToken(PcdGet32(RootPortToken)));
}

void CheckNetworkControllers() {
  UINT8 lan1Bus = NetworkBusBelow(kTokenLan1RootPort);
  if (ReadFunction0(lan1Bus, kIdRegister) == kAbsentDword) {
    RetryOrGiveUp();
    return;
  }
  if (ReadFunction0(lan1Bus, kSubsystemRegister) == kPairedControllerSubsystem) {
    UINT8 lan3Bus = NetworkBusBelow(kTokenLan3RootPort);
    if (ReadFunction0(lan3Bus, kIdRegister) == kAbsentDword) {
      RetryOrGiveUp();
      return;
    }
  }
  WriteRetryCounter(0);
}

void SuppressByBoardOptions(SETUP_CONTROL_PROTOCOL *SetupControl) {
  UINT8 riser = PcdGet8(kTokenRiserConfig);
  if (riser == 3 || riser == 6)
    for (UINT16 question : kRiserQuestions) Suppress(SetupControl, question);

  switch (PcdGet8(kTokenSlotConfig)) {
    case 3:
      break;
    case 5:
      Suppress(SetupControl, kQuestionNotForThisSlotConfig);
      Suppress(SetupControl, kQuestionRiser6);
      Suppress(SetupControl, kQuestionRiser7);
      break;
    case 6:
      Suppress(SetupControl, kQuestionRiser1);
      break;
    default:
      Suppress(SetupControl, kQuestionNotForThisSlotConfig);
      break;
  }

  if (PcdGet8(kTokenBoardOption) != 1) Suppress(SetupControl, kQuestionBoardOption);
}

// Exactly one of the three option-ROM questions of LAN port 1 stays: the one that fits the
// controller found there (an absent controller included).
void SuppressLan1RomQuestions(SETUP_CONTROL_PROTOCOL *SetupControl, UINT8 Bus, UINT32 Id) {
  UINT32 rom = ReadFunction0(Bus, kExpansionRomRegister);
  if (rom != 0 && rom != kAbsentDword) {
    Suppress(SetupControl, kLan1RomStandsForIntel);
    Suppress(SetupControl, kLan1RomStandsForOther);
  } else if (IdInList(Id, kIntelOptionRomIds)) {
    Suppress(SetupControl, kLan1RomStandsForOther);
    Suppress(SetupControl, kLan1RomStandsForBar);
  } else {
    Suppress(SetupControl, kLan1RomStandsForIntel);
    Suppress(SetupControl, kLan1RomStandsForBar);
  }
}

void SuppressByLanPorts(SETUP_CONTROL_PROTOCOL *SetupControl) {
  for (const LanPort &port : kLanPorts) {
    // The translated port address is used as it is, even when the port does not exist.
    UINT8 bus = FindDeepestPresentBus(TranslateRootPortToken(PcdGet32(port.RootPortToken)));
    UINT32 id = ReadFunction0(bus, kIdRegister);
    if (id == kAbsentDword) Suppress(SetupControl, port.Question);
    if (port.RootPortToken == kTokenLan1RootPort) SuppressLan1RomQuestions(SetupControl, bus, id);
  }
}

}  // namespace

VOID EFIAPI PostConnectPolicyNotify(EFI_EVENT Event, VOID *Context) {
  // One-shot: never runs again.
  gBS->CloseEvent(Event);

  // Without the setup-control service nothing runs, not even the presence check.
  SETUP_CONTROL_PROTOCOL *setupControl = NULL;
  if (EFI_ERROR(LocateProtocolInterface(&gSetupControlProtocolGuid, &setupControl)) ||
      setupControl == NULL)
    return;

  UINT8 boardConfig = PcdGet8(kTokenBoardConfig);
  if (boardConfig == kBoardConfigCheckedA || boardConfig == kBoardConfigCheckedB)
    CheckNetworkControllers();

  SuppressByBoardOptions(setupControl);
  SuppressByLanPorts(setupControl);
}
