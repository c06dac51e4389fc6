// A device with 256 byte registers (all 0 at power-on) that records every write, for the
// devices on the BMC's private bus whose programming the report and the tests check.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/devices/i2c_device.h"

namespace sim {

class RegisterFileDevice : public I2cDevice {
 public:
  struct Write {
    uint8_t reg;
    uint8_t value;
  };

  bool WriteRegister(uint8_t reg, uint8_t value) override;
  std::optional<uint8_t> ReadRegister(uint8_t reg) override { return registers_[reg]; }

  uint8_t Register(uint8_t reg) const { return registers_[reg]; }
  const std::vector<Write> &Writes() const { return writes_; }

 private:
  std::array<uint8_t, 256> registers_{};
  std::vector<Write> writes_;
};

}  // namespace sim
