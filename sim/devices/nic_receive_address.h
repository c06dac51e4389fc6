// Controller with receive-address registers behind BAR 0: receive address 0 low (0x5400, octets
// 0..3) and high (0x5404, octets 4..5 and the address-valid bit 31).
#pragma once

#include "sim/devices/nic_bar_function.h"

namespace sim {

class ReceiveAddressNic : public NicBarFunction {
 public:
  static constexpr uint64_t kBarSize = 0x20000;
  static constexpr uint64_t kReceiveAddressLow = 0x5400;
  static constexpr uint64_t kReceiveAddressHigh = 0x5404;
  static constexpr uint32_t kAddressValid = 0x80000000;

  explicit ReceiveAddressNic(const std::array<uint8_t, 6> &mac) : NicBarFunction(kBarSize, mac) {}

 protected:
  uint32_t RegisterRead(uint64_t offset) const override;
};

}  // namespace sim
