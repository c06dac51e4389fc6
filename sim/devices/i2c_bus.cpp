/*
 * Resolves an address to the device that answers at that moment, scanning attachments in the order
 * they were made.
 */
#include "sim/devices/i2c_bus.h"

namespace sim {

void I2cBus::Attach(uint8_t address, I2cDevice &device) {
  attachments_.push_back({address, &device, nullptr, 0});
}

void I2cBus::AttachBehind(const I2cChannelSwitch &channel_switch, uint8_t channel_mask,
                          uint8_t address, I2cDevice &device) {
  attachments_.push_back({address, &device, &channel_switch, channel_mask});
}

I2cDevice *I2cBus::Find(uint8_t address) const {
  for (const auto &a : attachments_) {
    if (a.address != address) continue;
    // The switch is asked at each lookup, so devices on different channels can share an address;
    // if several are reachable, the first attached wins.
    if (a.behind && !a.behind->Selects(a.channel_mask)) continue;
    return a.device;
  }
  return nullptr;
}

}  // namespace sim
