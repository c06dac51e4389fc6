// Slot 4 of the board-hook protocol: the MAC addresses of the controllers behind the four onboard
// LAN root ports. The first list takes LAN port 1 (count at byte 3, entry from byte 4), the second
// takes LAN ports 2 to 4 (count at byte 0, entries from byte 1).
#include "policy/lan_macs.h"

#include "board_tokens.h"
#include "common/pci_config.h"
#include "hw/hw.h"
#include "policy/board_hook.h"
#include "policy/driver_entry.h"
#include "policy/pcie_probes.h"

namespace {

constexpr UINT16 kVendorVpd = 0x15B3;
constexpr UINT16 kVendorBroadcom = 0x14E4;
constexpr UINT32 kIdBroadcom165F = 0x165F14E4;
constexpr UINT32 kIdBroadcom16D8 = 0x16D814E4;
constexpr UINT32 kIntelPortRegisterIds[] = {0x15728086, 0x15898086, 0x158B8086, 0x15FF8086,
                                            0x104E8086};

constexpr UINT8 kMemorySpaceAndBusMaster = 0x06;
constexpr UINT32 kIntelPortMacLow = 0x1E2120;
constexpr UINT32 kIntelPortMacHigh = 0x1E2140;
constexpr UINT32 kReceiveAddressLow = 0x5400;
constexpr UINT16 kVpdComplete = 0x8000;

constexpr UINT32 kMacBytes = 6;
constexpr UINT32 kVpdKeywordLength = 12;
constexpr UINT8 kBoardConfigFirstPortOnly = 5;
constexpr UINT8 kBoardConfigAllFromFirstVpd = 7;
constexpr UINT8 kBoardConfigNoLanMacs = 8;
constexpr UINTN kSettleDelayUs = 1000;

// BAR 0's memory base; a 64-bit BAR (type bits 2..1 = 10b) takes its upper half from BAR 1.
UINT64 Bar0Base(UINT16 Function) {
  UINT32 low = ConfigRead32(Function, kBar0Register);
  UINT64 base = low;
  if (((low >> 1) & 0x3) == 0x2) base |= (UINT64)ConfigRead32(Function, kBar0Register + 4) << 32;
  return base & ~(UINT64)0xF;
}

// Single-byte reads in rising address order, so each register's low byte comes first.
void CopyRegisterBytes(UINT8 *Entry, UINT64 Address, UINT32 Length) {
  for (UINT32 i = 0; i < Length; ++i) Entry[i] = hw::MmioRead8((UINTN)(Address + i));
}

void CopyConfigBytes(UINT8 *Entry, UINT16 Function, const UINT16 *Offsets, UINT32 Length) {
  for (UINT32 i = 0; i < Length; ++i) Entry[i] = ConfigRead8(Function, Offsets[i]);
}

// Where each kind of chip keeps its address.
enum MacKind : UINT8 {
  kKindVpd,
  kKindBroadcom165F,
  kKindBroadcom16D8,
  kKindBroadcomOther,
  kKindIntelPort,
  kKindReceiveAddress,
};

MacKind ClassifyChip(UINT32 Id) {
  UINT16 vendor = (UINT16)Id;
  if (vendor == kVendorVpd) return kKindVpd;
  if (Id == kIdBroadcom165F) return kKindBroadcom165F;
  if (Id == kIdBroadcom16D8) return kKindBroadcom16D8;
  if (vendor == kVendorBroadcom) return kKindBroadcomOther;
  if (IdInList(Id, kIntelPortRegisterIds)) return kKindIntelPort;
  return kKindReceiveAddress;
}

// A fill operation writes the six entry bytes; Count is the list's count byte (entry 0 of the
// list starts one byte after it).
typedef void (*FillMac)(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry);

void FillFromIntelPortRegisters(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  CopyRegisterBytes(Entry, Bar0Base(Function) + kIntelPortMacLow, 4);
  CopyRegisterBytes(Entry + 4, Bar0Base(Function) + kIntelPortMacHigh, 2);
}

void FillFromReceiveAddress(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  CopyRegisterBytes(Entry, Bar0Base(Function) + kReceiveAddressLow, kMacBytes);
}

void FillFromBroadcom165F(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  static const UINT16 kOffsets[] = {0x145, 0x144, 0x143, 0x142, 0x141, 0x140};
  CopyConfigBytes(Entry, Function, kOffsets, kMacBytes);
}

// The 16D8 keeps one address for the chip; its port at LAN port 2 answers to that address + 1 in
// the last octet (no carry).
void FillFromBroadcom16D8(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  static const UINT16 kOffsets[] = {0x147, 0x146, 0x145, 0x142, 0x141, 0x140};
  CopyConfigBytes(Entry, Function, kOffsets, kMacBytes);
  if (PortIndex == 2) Count[kMacBytes] = (UINT8)(Count[kMacBytes] + 1);
}

// Other Broadcom chips keep the address of function 0; function n adds n to the last octet.
void FillFromBroadcomOther(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  static const UINT16 kOffsets[] = {0x147, 0x146, 0x145, 0x142, 0x141};
  CopyConfigBytes(Entry, Function, kOffsets, kMacBytes - 1);
  Entry[5] = (UINT8)(ConfigRead8(Function, 0x140) + (Function & 0x7));
}

// Keyword V2 for LAN port 1 and for the port that token 3 names, V3 for the others. With board
// configuration 7 the controller behind LAN port 1 carries the addresses of all four ports, so
// its VPD is read as well, with the port index as the keyword number.
void FillFromVpd(UINT8 PortIndex, UINT16 Function, UINT8 *Count, UINT8 *Entry) {
  UINT32 selected = (UINT32)PcdGet8(kTokenLanFunctionSelect) + 1;
  UINT16 keyword = (PortIndex == 1 || PortIndex == selected) ? 1 : 2;
  ReadVpdMac(Function, keyword, Entry);
  if (PcdGet8(kTokenBoardConfig) != kBoardConfigAllFromFirstVpd) return;
  UINT16 port1 = TranslateRootPortToken(PcdGet32(kTokenLan1RootPort));
  UINT16 lan1 = PciAddress(FindDeepestPresentBus(port1), 0, 0);
  // Function answered when its entry was counted. Below LAN port 1 nothing need answer, and a
  // function that does not has no capability list to walk.
  if (ConfigRead32(lan1, kIdRegister) == kAbsentDword) return;
  ReadVpdMac(lan1, PortIndex, Entry);
}

const FillMac kFillByKind[] = {
    &FillFromVpd,           &FillFromBroadcom165F,       &FillFromBroadcom16D8,
    &FillFromBroadcomOther, &FillFromIntelPortRegisters, &FillFromReceiveAddress,
};
static_assert(sizeof(kFillByKind) / sizeof(kFillByKind[0]) == kKindReceiveAddress + 1);

// Polls the VPD address register's completion flag, pausing between polls, within the limit.
BOOLEAN WaitVpdComplete(UINT16 Function, UINT8 Capability) {
  for (UINT32 poll = 0; poll < kVpdPollLimit; ++poll) {
    if (poll != 0) gBS->Stall(kVpdPollIntervalUs);
    if ((ConfigRead16(Function, Capability + 2u) & kVpdComplete) != 0) return TRUE;
  }
  return FALSE;
}

// Reads the first kVpdImageSize bytes of the VPD, a dword at a time. FALSE when a read does not
// complete in time: the image is then incomplete and is not used.
BOOLEAN ReadVpdImage(UINT16 Function, UINT8 Capability, UINT8 *Image) {
  for (UINT32 a = 0; a < kVpdImageSize; a += 4) {
    ConfigWrite16(Function, Capability + 2u, (UINT16)a);
    if (!WaitVpdComplete(Function, Capability)) return FALSE;
    UINT32 data = ConfigRead32(Function, Capability + 4u);
    for (UINT32 i = 0; i < 4; ++i) Image[a + i] = (UINT8)(data >> (8 * i));
  }
  return TRUE;
}

// What a byte search of the VPD image finds: the VA count and the value positions of the address
// keywords V2 to V5 (0 when absent; a real value never starts before position 3).
struct VpdAddressKeywords {
  UINT32 Count;
  UINT32 Position[4];
};

// A plain byte search; a keyword counts only when all its bytes lie in the image, and a later
// match replaces an earlier one.
void ScanVpdKeywords(const UINT8 *Image, VpdAddressKeywords *Found) {
  Found->Count = 0;
  for (UINT32 k = 0; k < 4; ++k) Found->Position[k] = 0;
  for (UINT32 i = 0; i + 2 < kVpdImageSize; ++i) {
    if (Image[i] != 'V') continue;
    UINT8 letter = Image[i + 1];
    UINT8 length = Image[i + 2];
    UINT32 value = i + 3;
    if (letter == 'A' && length == 1 && value < kVpdImageSize) {
      Found->Count = (UINT32)Image[value] - 0x30;
    } else if (letter >= '2' && letter <= '5' && length == kVpdKeywordLength &&
               value + kVpdKeywordLength <= kVpdImageSize) {
      Found->Position[letter - '2'] = value;
    }
  }
}

UINT8 HexDigitValue(UINT8 Character) {
  if (Character >= '0' && Character <= '9') return (UINT8)(Character - '0');
  if (Character >= 'A' && Character <= 'F') return (UINT8)(Character - 'A' + 10);
  return Character;
}

UINT16 TranslatedPort(UINTN Token) {
  return TranslateRootPortToken(PcdGet32(Token));
}

// Function numbers of LAN ports 2, 3 and 4 by token 3: 0..1, 2..3, 4 and above.
UINT8 LanPortFunction(UINT8 PortIndex) {
  static const UINT8 kFunctions[3][3] = {{0, 0, 0}, {1, 0, 1}, {1, 2, 3}};
  UINT8 select = PcdGet8(kTokenLanFunctionSelect);
  UINT32 row = select < 2 ? 0 : select < 4 ? 1 : 2;
  return kFunctions[row][PortIndex - 2];
}

void StoreSecondListPort(UINT8 PortIndex, UINTN Token, UINT8 *Count) {
  UINT16 port = TranslatedPort(Token);
  if (port == 0) return;
  UINT16 function = PciAddress(FindDeepestPresentBus(port), 0, LanPortFunction(PortIndex));
  StoreLanMac(PortIndex, function, Count);
}

}  // namespace

void HexToBytes(UINT8 *Output, const UINT8 *Text, UINT32 Position) {
  for (UINT32 j = 0; j < kMacBytes; ++j) {
    UINT8 high = HexDigitValue(Text[Position + 2 * j]);
    UINT8 low = HexDigitValue(Text[Position + 2 * j + 1]);
    Output[j] = (UINT8)(high * 16 + low);
  }
}

void ReadVpdMac(UINT16 Function, UINT16 Keyword, UINT8 *Entry) {
  UINT8 capability = FindVpdCapability(Function, kCapabilitiesPointer);
  if (capability == 0) return;
  UINT8 image[kVpdImageSize];
  if (!ReadVpdImage(Function, capability, image)) return;
  VpdAddressKeywords found;
  ScanVpdKeywords(image, &found);
  if (Keyword < 1 || Keyword > 4 || found.Count < Keyword) return;
  // A count that admits a keyword missing from the image gives no address.
  UINT32 position = found.Position[Keyword - 1];
  if (position == 0) return;
  HexToBytes(Entry, image, position);
}

UINT8 StoreLanMac(UINT8 PortIndex, UINT16 Function, UINT8 *Count) {
  UINT32 id = ConfigRead32(Function, kIdRegister);
  if (id == kAbsentDword) return 0;
  *Count = (UINT8)(*Count + 1);
  UINT8 *entry = Count + 1 + (UINTN)kMacBytes * (UINT8)(*Count - 1);
  MacKind kind = ClassifyChip(id);
  for (UINT32 i = 0; i < kMacBytes; ++i) entry[i] = 0;
  ConfigWrite8(Function, kCommandRegister,
               (UINT8)(ConfigRead8(Function, kCommandRegister) | kMemorySpaceAndBusMaster));
  kFillByKind[kind](PortIndex, Function, Count, entry);
  return 0;
}

EFI_STATUS EFIAPI CollectOnboardLanMacs(UINT8 *FirstList, UINT8 *SecondList) {
  UINT8 config = PcdGet8(kTokenBoardConfig);
  UINT8 *firstCount = &FirstList[3];
  *firstCount = 0;
  if (config == kBoardConfigNoLanMacs) return EFI_SUCCESS;

  if (config == kBoardConfigFirstPortOnly) {
    // LAN port 1 alone, also when its token names no port.
    UINT16 port = TranslatedPort(kTokenLan1RootPort);
    StoreLanMac(1, PciAddress(FindDeepestPresentBus(port), 0, 0), firstCount);
  } else {
    UINT16 port = TranslatedPort(kTokenLan1RootPort);
    if (port != 0) StoreLanMac(1, PciAddress(FindDeepestPresentBus(port), 0, 0), firstCount);
    SecondList[0] = 0;
    StoreSecondListPort(2, kTokenLan2RootPort, &SecondList[0]);
    StoreSecondListPort(3, kTokenLan3RootPort, &SecondList[0]);
    StoreSecondListPort(4, kTokenLan4RootPort, &SecondList[0]);
  }

  gBS->Stall(kSettleDelayUs);
  return EFI_SUCCESS;
}
