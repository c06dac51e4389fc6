/*
 * Loads the configuration space, then writes the address as two runs of three octets with the
 * filler bytes between them.
 */
#include "sim/devices/nic_broadcom_16d8.h"

namespace sim {

void Broadcom16D8Nic::Build(const PcieFunctionDescription &description) {
  Load(description);
  static const uint16_t kOffsets[6] = {0x147, 0x146, 0x145, 0x142, 0x141, 0x140};
  for (unsigned i = 0; i < 6; ++i) SetByte(kOffsets[i], mac_[i]);
  SetByte(0x143, 0xFE);
  SetByte(0x144, 0xFF);
}

}  // namespace sim
