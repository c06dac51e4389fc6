// A board input: an I2C device whose register 0x00 reads the byte the board is strapped to.
// It takes no writes.
#pragma once

#include "sim/devices/i2c_device.h"

namespace sim {

class BoardInput : public I2cDevice {
 public:
  explicit BoardInput(uint8_t value) : value_(value) {}
  bool WriteRegister(uint8_t, uint8_t) override { return false; }
  std::optional<uint8_t> ReadRegister(uint8_t reg) override;
  uint8_t Value() const { return value_; }

 private:
  uint8_t value_;
};

}  // namespace sim
