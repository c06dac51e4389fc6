// A network function whose address sits in registers behind BAR 0. The registers answer only
// while the function's memory space is enabled (command register bit 1); before that a read of
// the range ends in a master abort and reads all ones, as on the bus.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/devices/pcie_function.h"
#include "sim/machine/machine.h"

namespace sim {

class NicBarFunction : public PcieFunction, public MmioDevice {
 public:
  // Claims the BAR 0 range at the base the board left in the BAR (nothing when it is 0).
  void Attach(Machine &machine, const std::string &name);

  uint64_t Bar0Base() const;
  uint64_t MmioRead(uint64_t offset, unsigned bytes) override;
  // The modelled registers are read-only.
  void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override {}

  const std::array<uint8_t, 6> &Mac() const { return mac_; }

 protected:
  NicBarFunction(uint64_t bar_size, const std::array<uint8_t, 6> &mac)
      : bar_size_(bar_size), mac_(mac) {}
  // The 32-bit register at a dword-aligned offset of BAR 0.
  virtual uint32_t RegisterRead(uint64_t offset) const = 0;

  // Octets first..first+3 of the address, the first octet in the low byte.
  uint32_t MacDword(unsigned first) const;
  uint32_t MacWord(unsigned first) const;

 private:
  uint64_t bar_size_;
  std::array<uint8_t, 6> mac_;
};

}  // namespace sim
