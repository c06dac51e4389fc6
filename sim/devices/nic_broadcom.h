// Other Broadcom controllers: every function keeps the chip's base address (the address of
// function 0) in extended configuration bytes 0x140..0x147 as the 16D8 does (octets 0..2 at
// 0x147..0x145, 3..5 at 0x142..0x140); function n answers to the base plus n in the last octet.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/pcie_function.h"

namespace sim {

class BroadcomNic : public PcieFunction {
 public:
  explicit BroadcomNic(const std::array<uint8_t, 6> &base_mac) : mac_(base_mac) {}
  void Build(const PcieFunctionDescription &description);

 private:
  std::array<uint8_t, 6> mac_;
};

}  // namespace sim
