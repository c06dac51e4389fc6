// CMOS RAM behind the index port 0x70 and the data port 0x71. Its 128 bytes are the board's
// persistent state, handed in by whoever keeps it across resets, like the battery-backed original.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/machine_attached.h"

namespace sim {

class CmosRam : public PortDevice, public MachineAttached<CmosRam> {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint8_t kRetryCounterIndex = 0x58;

  // `bytes` outlives the device (it is grown to 128 bytes when shorter).
  CmosRam(Machine &machine, std::vector<uint8_t> &bytes);

  uint32_t PortRead(uint16_t offset, unsigned bytes) override;
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

  // Accesses of either port during this boot.
  unsigned Accesses() const { return accesses_; }
  uint8_t Byte(uint8_t index) const;
  // The presence retry counter when the machine powered on, and as it stands now.
  uint8_t RetryCounterAtPowerOn() const { return retry_counter_at_power_on_; }
  uint8_t RetryCounter() const { return Byte(kRetryCounterIndex); }

 private:
  std::vector<uint8_t> &bytes_;
  uint8_t index_ = 0;
  unsigned accesses_ = 0;
  uint8_t retry_counter_at_power_on_ = 0;
};

}  // namespace sim
