// The host bridge at bus 0, device 0, function 0. Besides its header it opens the chip's
// indirect register space: write 0 to 0xC0, the register address to the index register 0xC4,
// then read or write the data register 0xC8. The space holds, among others, one bus-range
// register per root complex.
#pragma once

#include <cstdint>
#include <map>

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_function.h"

namespace sim {

class PcieHostBridge : public PcieFunction {
 public:
  static constexpr uint16_t kIndexControl = 0xC0;
  static constexpr uint16_t kIndex = 0xC4;
  static constexpr uint16_t kData = 0xC8;
  // Bus-range register of root complex n: first bus in bits 23..16, last bus in 31..24.
  static constexpr uint32_t kBusRangeRegister = 0x1C0A0;
  static constexpr uint32_t kId = 0x14801022;

  explicit PcieHostBridge(const PcieHostBridgeDescription &description = {});

  // Registers of the indirect space; those never written read 0.
  uint32_t Indirect(uint32_t reg) const;
  void SetIndirect(uint32_t reg, uint32_t value) { indirect_[reg] = value; }
  void SetBusRange(unsigned root_complex, uint8_t first, uint8_t last);

 protected:
  uint32_t OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) override;
  void OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

 private:
  std::map<uint32_t, uint32_t> indirect_;
};

}  // namespace sim
