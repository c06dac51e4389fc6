// The HDT hardware debugger attached to the boot processor. It sees a 32-bit output to port
// 0x99CC only when the processor is armed for it (DR2 = 0x99CC, breakpoint 2 enabled for I/O in
// DR7, CR4.DE, bit 0 of MSR 0xC001100A); it then reads count bytes at the 32-bit address in EAX.
// It also watches port 0xFFED, where the channel announces each collected message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class HdtDebugger : public PortDevice {
 public:
  static constexpr uint16_t kTrapPort = 0x99CC;
  static constexpr uint16_t kMessagePort = 0xFFED;
  static constexpr uint64_t kDr7Bits = 0x02000420;
  static constexpr uint32_t kMsrHdtControl = 0xC001100A;
  // A trap's text is kept up to this length: more than a buffer's 16-bit capacity can hold.
  static constexpr uint32_t kMostTextBytes = 1u << 16;

  // Takes the machine's trap listener and claims port 0xFFED.
  void Attach(Machine &machine);

  static bool Armed(Machine &machine);

  struct Trap {
    uint32_t address;
    uint32_t count;
    uint32_t command;  // EDX
    std::string text;
  };
  const std::vector<Trap> &Traps() const { return traps_; }
  // Trap outputs the processor did not break on, because it was not armed.
  unsigned MissedTraps() const { return missed_; }
  const std::vector<uint16_t> &MessageHeads() const { return heads_; }

  uint32_t PortRead(uint16_t offset, unsigned bytes) override { return 0xFFFFFFFFu; }
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

 private:
  void OnTrap(Machine &machine, uint32_t eax, uint32_t ebx, uint32_t edx);

  std::vector<Trap> traps_;
  std::vector<uint16_t> heads_;
  unsigned missed_ = 0;
};

}  // namespace sim
