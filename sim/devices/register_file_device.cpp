/*
 * Stores each register write and appends it to an ordered log.
 */
#include "sim/devices/register_file_device.h"

namespace sim {

bool RegisterFileDevice::WriteRegister(uint8_t reg, uint8_t value) {
  registers_[reg] = value;
  writes_.push_back({reg, value});
  return true;
}

}  // namespace sim
