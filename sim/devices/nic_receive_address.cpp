/*
 * Answers receive address 0, with the valid bit always set; other offsets read as zero.
 */
#include "sim/devices/nic_receive_address.h"

namespace sim {

uint32_t ReceiveAddressNic::RegisterRead(uint64_t offset) const {
  if (offset == kReceiveAddressLow) return MacDword(0);
  if (offset == kReceiveAddressHigh) return MacWord(4) | kAddressValid;
  return 0;
}

}  // namespace sim
