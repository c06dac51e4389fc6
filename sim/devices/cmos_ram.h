// CMOS RAM behind the index port 0x70 and the data port 0x71. Its 128 bytes are the boot's
// persistent state: they keep their contents across resets, like the battery-backed original.
#pragma once

#include <cstdint>

#include "sim/devices/machine_attached.h"

namespace sim {

class Boot;

class CmosRam : public PortDevice, public MachineAttached<CmosRam> {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint8_t kRetryCounterIndex = 0x58;

  explicit CmosRam(Boot &boot);

  uint32_t PortRead(uint16_t offset, unsigned bytes) override;
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

  // Accesses of either port during this boot.
  unsigned Accesses() const { return accesses_; }
  uint8_t Byte(uint8_t index) const;

 private:
  void NoteRetryCounter();

  Boot &boot_;
  uint8_t index_ = 0;
  unsigned accesses_ = 0;
};

}  // namespace sim
