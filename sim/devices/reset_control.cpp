/*
 * Keeps the last value written to the port and, when the reset bit is set, records the reset,
 * traces it and ends the active firmware context.
 */
#include "sim/devices/reset_control.h"

#include <fmt/format.h>

namespace sim {

namespace {
constexpr uint8_t kResetBit = 0x04;
}

ResetControl::ResetControl(Machine &machine) : machine_(machine) {
  machine.ClaimPorts(kPort, 1, this, "reset control");
}

uint32_t ResetControl::PortRead(uint16_t, unsigned) {
  return value_;
}

void ResetControl::PortWrite(uint16_t, unsigned, uint32_t value) {
  // The reset bit is not stored: a write of 0x06 reads back as 0x02.
  value_ = static_cast<uint8_t>(value & ~kResetBit);
  if (!(value & kResetBit)) return;
  std::string detail = fmt::format("0x{:02X} written to port 0x{:X}", value & 0xFF, kPort);
  reset_ = Reset{static_cast<uint8_t>(value), machine_.NowNs()};
  if (TraceEvent *e = machine_.GetTrace().Add(machine_.NowNs(), TraceCategory::kDevice, "reset"))
    e->HexArg("port", kPort, 4).HexArg("value", value & 0xFF, 2);
  if (FirmwareContext *firmware = FirmwareContext::Active())
    firmware->End({BootEnd::kReset, std::move(detail)});
}

}  // namespace sim
