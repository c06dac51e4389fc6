/*
 * Answers the two address registers; other offsets read as zero.
 */
#include "sim/devices/nic_intel_port.h"

namespace sim {

uint32_t IntelPortNic::RegisterRead(uint64_t offset) const {
  if (offset == kMacLow) return MacDword(0);
  if (offset == kMacHigh) return MacWord(4);
  return 0;
}

}  // namespace sim
