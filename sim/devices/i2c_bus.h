// One I2C bus: devices on the bus itself and devices behind a channel of a switch on it. A
// device behind a channel is reachable only while the switch selects that channel.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/devices/i2c_channel_switch.h"
#include "sim/devices/i2c_device.h"

namespace sim {

class I2cBus {
 public:
  // 7-bit addresses.
  void Attach(uint8_t address, I2cDevice &device);
  void AttachBehind(const I2cChannelSwitch &channel_switch, uint8_t channel_mask, uint8_t address,
                    I2cDevice &device);
  // The device that answers at this address right now, or nullptr (a NAK).
  I2cDevice *Find(uint8_t address) const;
  // What an access of the device at this address takes on top of the transfer itself.
  void SetLatency(uint8_t address, uint64_t ns) { latency_ns_[address] = ns; }
  uint64_t LatencyOf(uint8_t address) const {
    auto it = latency_ns_.find(address);
    return it == latency_ns_.end() ? 0 : it->second;
  }

 private:
  struct Attachment {
    uint8_t address;
    I2cDevice *device;
    const I2cChannelSwitch *behind;  // nullptr: on the bus itself
    uint8_t channel_mask;
  };
  std::vector<Attachment> attachments_;
  std::map<uint8_t, uint64_t> latency_ns_;
};

}  // namespace sim
