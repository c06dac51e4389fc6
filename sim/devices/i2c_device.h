// A device on an I2C bus as a register file: a write sets one register, a read returns one.
// A refused access (false, nullopt) is a NAK on the bus.
#pragma once

#include <cstdint>
#include <optional>

namespace sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  virtual bool WriteRegister(uint8_t reg, uint8_t value) = 0;
  virtual std::optional<uint8_t> ReadRegister(uint8_t reg) = 0;
};

}  // namespace sim
