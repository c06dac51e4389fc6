// The reset control register at port 0xCF9: a write with the reset bit (bit 2) set resets the
// machine, which on the virtual board ends the current boot. Other writes only set the register.
#pragma once

#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

class Boot;

class ResetControl : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xCF9;

  explicit ResetControl(Boot &boot);

  uint32_t PortRead(uint16_t offset, unsigned bytes) override;
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

 private:
  Boot &boot_;
  uint8_t value_ = 0;
};

}  // namespace sim
