#include "sim/devices/cmos_ram.h"

namespace sim {

CmosRam::CmosRam(Machine &machine, std::vector<uint8_t> &bytes)
    : MachineAttached(machine), bytes_(bytes) {
  if (bytes_.size() < 128) bytes_.resize(128, 0);
  machine.ClaimPorts(kIndexPort, 2, this, "CMOS RAM");
  retry_counter_at_power_on_ = RetryCounter();
}

uint8_t CmosRam::Byte(uint8_t index) const {
  return bytes_[index & 0x7F];
}

// Bit 7 of the index port masks NMI; the low seven bits select the byte.
uint32_t CmosRam::PortRead(uint16_t offset, unsigned) {
  ++accesses_;
  return offset == 0 ? index_ : Byte(index_);
}

void CmosRam::PortWrite(uint16_t offset, unsigned, uint32_t value) {
  ++accesses_;
  if (offset == 0) {
    index_ = static_cast<uint8_t>(value);
    return;
  }
  bytes_[index_ & 0x7F] = static_cast<uint8_t>(value);
}

}  // namespace sim
