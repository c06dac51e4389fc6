// Where each MAC address in the board-hook lists came from, told from what the collection call
// did on the bus: each stored entry begins with the write that enables the function's memory
// space and bus mastering; the reads that follow until the next such write are its source (the
// port registers or receive-address registers behind BAR 0, configuration bytes 0x140..0x147,
// or the VPD read through the VPD capability). The entry is then compared with the bytes read,
// which shows the +1 rule and the function number added to the last octet.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_fabric.h"
#include "sim/machine/machine.h"

namespace sim {

// What the explanation needs to know of one function of the fabric.
struct MacSourceFunction {
  uint16_t address = 0;
  uint32_t id = 0;
  uint64_t bar0 = 0;           // the memory base as BAR 0 (and 1, for a 64-bit BAR) gives it
  uint8_t vpd_capability = 0;  // offset of the VPD capability, 0 without one
  std::string model = "none";  // the board's NIC model at this address ("intel-port", ...)
};

std::vector<MacSourceFunction> MacSourceFunctions(const PcieFabric &fabric,
                                                  const PcieFabricDescription &description);

// One source object per entry, in the order the entries were stored (the first list's entries,
// then the second list's); fewer when fewer stores were seen than entries given.
nlohmann::json ExplainMacSources(const std::vector<Machine::MmioAccess> &accesses,
                                 const std::vector<MacSourceFunction> &functions,
                                 const std::vector<std::array<uint8_t, 6>> &entries);

// Adds "source" to every entry of the MAC lists report (MacListsReport) that has one.
void AddMacSources(nlohmann::json &macs, const std::vector<Machine::MmioAccess> &accesses,
                   const PcieFabric &fabric, const PcieFabricDescription &description);

// "from 02:00.0 [8086:1572] intel-port: port registers (BAR 0 + 0x1E2120..0x1E2123, ...)".
std::string MacSourceText(const nlohmann::json &source);

}  // namespace sim
