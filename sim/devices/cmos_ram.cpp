#include "sim/devices/cmos_ram.h"

#include "sim/boot/boot.h"

namespace sim {

CmosRam::CmosRam(Boot &boot) : MachineAttached(boot.machine), boot_(boot) {
  boot_.persistent.cmos.resize(128, 0);
  boot.machine.ClaimPorts(kIndexPort, 2, this, "CMOS RAM");
  boot_.report["cmos"]["retry_counter_at_power_on"] = Byte(kRetryCounterIndex);
  NoteRetryCounter();
}

uint8_t CmosRam::Byte(uint8_t index) const {
  return boot_.persistent.cmos[index & 0x7F];
}

// Bit 7 of the index port masks NMI; the low seven bits select the byte.
uint32_t CmosRam::PortRead(uint16_t offset, unsigned) {
  ++accesses_;
  boot_.report["cmos"]["accesses"] = accesses_;
  return offset == 0 ? index_ : Byte(index_);
}

void CmosRam::PortWrite(uint16_t offset, unsigned, uint32_t value) {
  ++accesses_;
  boot_.report["cmos"]["accesses"] = accesses_;
  if (offset == 0) {
    index_ = static_cast<uint8_t>(value);
    return;
  }
  boot_.persistent.cmos[index_ & 0x7F] = static_cast<uint8_t>(value);
  NoteRetryCounter();
}

// The report shows the presence retry counter as it stands when the boot ends, whatever ends it.
void CmosRam::NoteRetryCounter() {
  boot_.report["cmos"]["retry_counter"] = Byte(kRetryCounterIndex);
}

}  // namespace sim
