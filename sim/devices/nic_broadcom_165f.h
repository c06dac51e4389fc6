// Broadcom 165F: the address in extended configuration bytes 0x140..0x145, last octet at 0x140.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/pcie_function.h"

namespace sim {

class Broadcom165FNic : public PcieFunction {
 public:
  static constexpr uint32_t kId = 0x165F14E4;

  explicit Broadcom165FNic(const std::array<uint8_t, 6> &mac) : mac_(mac) {}
  // The board's header, then the address bytes.
  void Build(const PcieFunctionDescription &description);

 private:
  std::array<uint8_t, 6> mac_;
};

}  // namespace sim
