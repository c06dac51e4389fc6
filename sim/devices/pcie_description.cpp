#include "sim/devices/pcie_description.h"

#include <fmt/format.h>

namespace sim {

std::string PciAddressText(uint16_t address) {
  return fmt::format("{:02x}:{:02x}.{}", address >> 8, (address >> 3) & 0x1F, address & 7);
}

}  // namespace sim
