/*
 * Loads the configuration space, then stores the address backwards: octet 0 at 0x145, octet 5 at
 * 0x140.
 */
#include "sim/devices/nic_broadcom_165f.h"

namespace sim {

void Broadcom165FNic::Build(const PcieFunctionDescription &description) {
  Load(description);
  for (unsigned i = 0; i < 6; ++i) SetByte(static_cast<uint16_t>(0x145 - i), mac_[i]);
}

}  // namespace sim
