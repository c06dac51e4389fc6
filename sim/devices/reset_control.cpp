#include "sim/devices/reset_control.h"

#include <fmt/format.h>

#include "sim/boot/boot.h"

namespace sim {

namespace {
constexpr uint8_t kResetBit = 0x04;
}

ResetControl::ResetControl(Boot &boot) : boot_(boot) {
  boot.machine.ClaimPorts(kPort, 1, this, "reset control");
}

uint32_t ResetControl::PortRead(uint16_t, unsigned) {
  return value_;
}

void ResetControl::PortWrite(uint16_t, unsigned, uint32_t value) {
  value_ = static_cast<uint8_t>(value & ~kResetBit);
  if (!(value & kResetBit)) return;
  std::string detail = fmt::format("0x{:02X} written to port 0x{:X}", value & 0xFF, kPort);
  boot_.report["reset"] = {{"port", fmt::format("0x{:X}", kPort)},
                           {"value", value & 0xFF},
                           {"ns", boot_.machine.NowNs()}};
  if (TraceEvent *e =
          boot_.machine.GetTrace().Add(boot_.machine.NowNs(), TraceCategory::kDevice, "reset"))
    e->HexArg("port", kPort, 4).HexArg("value", value & 0xFF, 2);
  if (FirmwareContext *firmware = FirmwareContext::Active())
    firmware->End({BootEnd::kReset, std::move(detail)});
}

}  // namespace sim
