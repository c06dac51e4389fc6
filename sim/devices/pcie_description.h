// What a board says about its PCIe fabric: the bus range of each root complex and the header of
// every function. The fabric model is built from this at power-on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/nic_description.h"

namespace sim {

struct PcieRootComplexDescription {
  unsigned index = 0;  // 0..7
  uint8_t first_bus = 0;
  uint8_t last_bus = 0;
  bool operator==(const PcieRootComplexDescription &) const = default;
};

// The host bridge at 00:00.0: its ID, the bytes where a bridge keeps its bus numbers (0x18..0x1A),
// and BAR 0.
struct PcieHostBridgeDescription {
  uint32_t id = 0x14801022;
  uint8_t primary = 0;
  uint8_t secondary = 0;
  uint8_t subordinate = 0;
  uint64_t bar0 = 0;
  bool bar0_64 = false;
  bool operator==(const PcieHostBridgeDescription &) const = default;
};

// One entry of a capability list: its ID and next pointer at offset and offset + 1.
struct PcieCapabilityDescription {
  uint8_t offset = 0;
  uint8_t id = 0;
  uint8_t next = 0;
  bool operator==(const PcieCapabilityDescription &) const = default;
};

// Configuration bytes stored as given, after the header and the capabilities.
struct PcieConfigBytes {
  uint16_t offset = 0;
  std::vector<uint8_t> data;
  bool operator==(const PcieConfigBytes &) const = default;
};

struct PcieFunctionDescription {
  enum class Kind { kEndpoint, kBridge };

  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  Kind kind = Kind::kEndpoint;
  uint32_t id = 0;          // device ID in bits 31..16, vendor ID in 15..0
  uint32_t class_code = 0;  // base class, subclass, programming interface
  uint8_t revision = 0;
  uint32_t subsystem = 0;  // endpoints: offset 0x2C
  uint64_t bar0 = 0;       // memory base; with bar0_64 it spans offsets 0x10 and 0x14
  bool bar0_64 = false;
  uint32_t rom = 0;       // expansion ROM register: 0x30 on endpoints, 0x38 on bridges
  uint8_t secondary = 0;  // bridges
  uint8_t subordinate = 0;
  // Offset 0x34; when not given, the offset of the first capability listed (0 without any).
  std::optional<uint8_t> capabilities_pointer;
  std::vector<PcieCapabilityDescription> capabilities;
  // The board gave the capability list (or its pointer): models use it as it stands.
  bool capabilities_given = false;
  std::vector<PcieConfigBytes> bytes;
  // An onboard network controller: the model that answers at this address instead.
  std::optional<NicDescription> nic;

  uint16_t Address() const {
    return static_cast<uint16_t>(bus << 8 | (device & 0x1F) << 3 | (function & 0x07));
  }
  bool operator==(const PcieFunctionDescription &) const = default;
};

// A PCI address (bus in bits 15..8, device 7..3, function 2..0) as lspci writes it: "02:00.0".
std::string PciAddressText(uint16_t address);

struct PcieFabricDescription {
  PcieHostBridgeDescription host_bridge;
  std::vector<PcieRootComplexDescription> root_complexes;
  std::vector<PcieFunctionDescription> functions;
  bool operator==(const PcieFabricDescription &) const = default;
};

}  // namespace sim
