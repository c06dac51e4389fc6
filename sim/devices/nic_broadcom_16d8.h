// Broadcom 16D8: one address for the chip in extended configuration bytes 0x140..0x147, first
// octet at 0x147, octets 0..2 at 0x147..0x145, 3..5 at 0x142..0x140; 0x143 and 0x144 hold other
// data (0xFE, 0xFF). Its second port answers to that address plus one in the last octet.
#pragma once

#include <array>
#include <cstdint>

#include "sim/devices/pcie_function.h"

namespace sim {

class Broadcom16D8Nic : public PcieFunction {
 public:
  static constexpr uint32_t kId = 0x16D814E4;

  explicit Broadcom16D8Nic(const std::array<uint8_t, 6> &mac) : mac_(mac) {}
  void Build(const PcieFunctionDescription &description);

 private:
  std::array<uint8_t, 6> mac_;
};

}  // namespace sim
