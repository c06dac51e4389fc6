/*
 * Holds the channel mask that I2cBus::Find tests through Selects, so a control write decides which
 * devices answer from the next lookup on.
 */
#include "sim/devices/i2c_channel_switch.h"

namespace sim {

namespace {
constexpr uint8_t kControlRegister = 0x00;
}

bool I2cChannelSwitch::WriteRegister(uint8_t reg, uint8_t value) {
  if (reg != kControlRegister) return false;
  control_ = value;
  writes_.push_back(value);
  return true;
}

std::optional<uint8_t> I2cChannelSwitch::ReadRegister(uint8_t reg) {
  if (reg != kControlRegister) return std::nullopt;
  return control_;
}

}  // namespace sim
