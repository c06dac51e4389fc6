/*
 * Loads the configuration space, then lays the base address over it, leaving 0x143 and 0x144 as
 * loaded.
 */
#include "sim/devices/nic_broadcom.h"

namespace sim {

void BroadcomNic::Build(const PcieFunctionDescription &description) {
  Load(description);
  static const uint16_t kOffsets[6] = {0x147, 0x146, 0x145, 0x142, 0x141, 0x140};
  for (unsigned i = 0; i < 6; ++i) SetByte(kOffsets[i], mac_[i]);
}

}  // namespace sim
