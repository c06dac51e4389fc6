#include "sim/devices/hdt_debugger.h"

#include <algorithm>

#include "sim/machine/firmware_memory.h"

namespace sim {

void HdtDebugger::Attach(Machine &machine) {
  machine.trap_listener = [this, &machine](uint32_t eax, uint32_t ebx, uint32_t edx) {
    OnTrap(machine, eax, ebx, edx);
  };
  machine.ClaimPorts(kMessagePort, 1, this, "HDT message port");
}

bool HdtDebugger::Armed(Machine &machine) {
  const CpuState &cpu = machine.Cpu();
  auto control = cpu.msrs.find(kMsrHdtControl);
  return cpu.dr2 == kTrapPort && (cpu.dr7 & kDr7Bits) == kDr7Bits && (cpu.cr4 & 0x8) != 0 &&
         control != cpu.msrs.end() && (control->second & 1) != 0;
}

void HdtDebugger::OnTrap(Machine &machine, uint32_t eax, uint32_t ebx, uint32_t edx) {
  if ((edx & 0xFFFF) != kTrapPort) return;
  if (!Armed(machine)) {
    ++missed_;
    return;
  }
  Trap trap{eax, ebx, edx, {}};
  // The debugger reads target memory through the processor, as the firmware placed it: the
  // address and length are the firmware's, so text outside firmware memory reads as nothing
  // rather than faulting, and a message longer than the debugger keeps is cut.
  uint32_t length = std::min(ebx, kMostTextBytes);
  if (!FirmwareHolds(machine, eax, length)) {
    trap.text = "<unreadable>";
    traps_.push_back(std::move(trap));
    return;
  }
  trap.text.reserve(length);
  for (uint32_t i = 0; i < length; ++i)
    trap.text.push_back(static_cast<char>(machine.MemRead(uint64_t{eax} + i, 1)));
  traps_.push_back(std::move(trap));
}

void HdtDebugger::PortWrite(uint16_t offset, unsigned bytes, uint32_t value) {
  heads_.push_back(static_cast<uint16_t>(value));
}

}  // namespace sim
