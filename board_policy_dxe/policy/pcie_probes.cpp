#include "policy/pcie_probes.h"

#include "hw/hw.h"

namespace {

// Host bridge registers that open the chip's indirect register space.
constexpr UINT16 kHostBridge = PciAddress(0, 0, 0);
constexpr UINT32 kHostBridgeIndexControl = 0xC0;
constexpr UINT32 kHostBridgeIndex = 0xC4;
constexpr UINT32 kHostBridgeData = 0xC8;
// One bus-range register per root complex: first bus in bits 23..16, last bus in 31..24.
constexpr UINT32 kBusRangeRegister = 0x1C0A0;

constexpr UINT8 kNetworkController = 0x02;
constexpr UINT8 kNoNetworkBus = 0xFF;
constexpr UINT8 kVpdCapabilityId = 0x03;

constexpr UINT16 kConfigAddressPort = 0xCF8;
constexpr UINT16 kConfigDataPort = 0xCFC;
constexpr UINT32 kConfigEnable = 0x80000000;

UINT32 ReadBusRange(UINT32 RootComplex) {
  // The index write and the data read must stay together: nothing else uses the pair meanwhile.
  ConfigWrite32(kHostBridge, kHostBridgeIndexControl, 0);
  ConfigWrite32(kHostBridge, kHostBridgeIndex, kBusRangeRegister + 4 * RootComplex);
  return ConfigRead32(kHostBridge, kHostBridgeData);
}

// The register number goes into the address as given: its two low bits are not cleared.
UINT32 LegacyConfigRead32(UINT16 Function, UINT8 Register) {
  hw::IoWrite32(kConfigAddressPort, kConfigEnable + ((UINT32)Function << 8) + Register);
  return hw::IoRead32(kConfigDataPort);
}

}  // namespace

UINT16 TranslateRootPortToken(UINT32 Value) {
  UINT32 index = (Value >> 13) & 0x07;
  UINT32 offset = (Value >> 8) & 0x1F;
  UINT32 devfn = Value & 0xFF;
  UINT32 range = ReadBusRange(index);
  UINT32 first = (range >> 16) & 0xFF;
  UINT32 last = (range >> 24) & 0xFF;
  // Compared as integers: an offset past bus 255 must not wrap around to a low bus.
  UINT32 bus = last < first + offset ? 0 : first + offset;
  return (UINT16)((bus << 8) + devfn);
}

UINT8 FindDeepestPresentBus(UINT16 Bridge) {
  UINT8 secondary = ConfigRead8(Bridge, kSecondaryBusRegister);
  UINT8 subordinate = ConfigRead8(Bridge, kSubordinateBusRegister);
  UINT8 bus = subordinate;
  // Only the low byte of the vendor ID is looked at.
  while (bus > secondary && ConfigRead8(PciAddress(bus, 0, 0), kIdRegister) == kAbsentByte) --bus;
  return bus;
}

UINT8 FindNetworkBus(UINT16 Bridge) {
  UINT8 secondary = ConfigRead8(Bridge, kSecondaryBusRegister);
  UINT8 subordinate = ConfigRead8(Bridge, kSubordinateBusRegister);
  if (secondary == kAbsentByte && subordinate == kAbsentByte) return kNoNetworkBus;
  // A wider counter, so that a range ending at bus 255 ends too.
  for (UINT32 bus = secondary; bus <= subordinate; ++bus)
    if (ConfigRead8(PciAddress((UINT8)bus, 0, 0), kBaseClassRegister) == kNetworkController)
      return (UINT8)bus;
  return kNoNetworkBus;
}

UINT8 FindVpdCapability(UINT16 Function, UINT8 Start) {
  UINT8 reg = Start;
  // An absent function reads 0xFF everywhere, so its list points back to itself for ever; a
  // broken list can go round in a circle. The pointer and 48 capabilities are read at most.
  for (UINT32 reads = 0; reads <= kMaxCapabilities; ++reads) {
    UINT32 value = LegacyConfigRead32(Function, reg);
    UINT8 id = (UINT8)value;
    UINT8 next = (UINT8)(value >> 8);
    if (reg == kCapabilitiesPointer) {
      reg = id;
      continue;
    }
    if (id == kVpdCapabilityId) return reg;
    if (next == 0) return 0;
    reg = next;
  }
  return 0;
}
