// Helpers of the PCIe tests: functions described the way a board file would, and the hardware
// accesses a piece of firmware made, read back from the machine's trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/devices/pcie_description.h"
#include "sim/machine/machine.h"

namespace test {

inline sim::PcieFunctionDescription Bridge(uint8_t bus, uint8_t device, uint8_t secondary,
                                           uint8_t subordinate) {
  sim::PcieFunctionDescription d;
  d.bus = bus;
  d.device = device;
  d.kind = sim::PcieFunctionDescription::Kind::kBridge;
  d.id = 0x14831022;
  d.class_code = 0x060400;
  d.secondary = secondary;
  d.subordinate = subordinate;
  return d;
}

inline sim::PcieFunctionDescription Endpoint(uint8_t bus, uint8_t device, uint8_t function,
                                             uint32_t class_code = 0x020000,
                                             uint32_t id = 0x15728086) {
  sim::PcieFunctionDescription d;
  d.bus = bus;
  d.device = device;
  d.function = function;
  d.id = id;
  d.class_code = class_code;
  return d;
}

// One access from the trace: "read8 0xE0200000 -> 0xFF", "out32 0x0CF8 <- 0x80020034".
struct Access {
  std::string op;  // read, write, in, out
  unsigned bits = 0;
  uint64_t address = 0;
  uint64_t value = 0;
};

// The accesses of one trace category ("mmio" or "io") recorded since a mark.
inline std::vector<Access> AccessesSince(sim::Machine &machine, size_t mark,
                                         const std::string &category) {
  std::vector<Access> out;
  const auto &events = machine.GetTrace().Events();
  for (size_t i = mark; i < events.size(); ++i) {
    if (events[i].CategoryName() != category) continue;
    char op[8] = {};
    unsigned long long address = 0, value = 0;
    Access a;
    if (std::sscanf(events[i].Text().c_str(), "%7[a-z]%u 0x%llx %*s 0x%llx", op, &a.bits, &address,
                    &value) != 4)
      continue;
    a.op = op;
    a.address = address;
    a.value = value;
    out.push_back(a);
  }
  return out;
}

inline size_t TraceMark(sim::Machine &machine) {
  return machine.GetTrace().Events().size();
}

}  // namespace test
