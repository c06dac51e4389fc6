// The reset control register at port 0xCF9: a write with the reset bit (bit 2) set resets the
// machine, which on the virtual board ends the current boot. Other writes only set the register.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/machine/machine.h"

namespace sim {

class ResetControl : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xCF9;

  // The write that reset the machine, and when.
  struct Reset {
    uint8_t value = 0;
    uint64_t ns = 0;
  };

  explicit ResetControl(Machine &machine);

  uint32_t PortRead(uint16_t offset, unsigned bytes) override;
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

  const std::optional<Reset> &ResetWrite() const { return reset_; }

 private:
  Machine &machine_;
  uint8_t value_ = 0;
  std::optional<Reset> reset_;
};

}  // namespace sim
