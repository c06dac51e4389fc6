// Intel controller that keeps the port's address in two port registers behind BAR 0: octets 0..3
// at 0x1E2120 and octets 4..5 in the low half of 0x1E2140, first octet in the low byte.
#pragma once

#include "sim/devices/nic_bar_function.h"

namespace sim {

class IntelPortNic : public NicBarFunction {
 public:
  static constexpr uint64_t kBarSize = 0x200000;
  static constexpr uint64_t kMacLow = 0x1E2120;
  static constexpr uint64_t kMacHigh = 0x1E2140;

  explicit IntelPortNic(const std::array<uint8_t, 6> &mac) : NicBarFunction(kBarSize, mac) {}

 protected:
  uint32_t RegisterRead(uint64_t offset) const override;
};

}  // namespace sim
