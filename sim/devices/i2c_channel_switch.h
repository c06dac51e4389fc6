// An 8-channel I2C switch: one control register whose bits connect the downstream channels.
// Devices behind a channel answer only while its bit is set.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/i2c_device.h"

namespace sim {

class I2cChannelSwitch : public I2cDevice {
 public:
  bool WriteRegister(uint8_t reg, uint8_t value) override;
  std::optional<uint8_t> ReadRegister(uint8_t reg) override;

  uint8_t Control() const { return control_; }
  bool Selects(uint8_t channel_mask) const { return (control_ & channel_mask) != 0; }
  // Every value written to the control register, in order.
  const std::vector<uint8_t> &Writes() const { return writes_; }

 private:
  uint8_t control_ = 0;  // all channels open at power-on
  std::vector<uint8_t> writes_;
};

}  // namespace sim
