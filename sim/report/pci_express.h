// The PCI Express capability of a function as lspci -vv shows it: its type and version, and the
// device and link registers decoded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/devices/pcie_function.h"

namespace sim {

inline constexpr uint8_t kCapabilityExpress = 0x10;

// The registers of the Express capability at `at`, as they read: {"capabilities": "0x0002",
// "device_capabilities": "0x10008CE4", ...}.
nlohmann::json ExpressRegisters(const PcieFunction &f, unsigned at);
// The capability line's end ("(v2) Endpoint, MSI 00") and the register lines below it, each
// starting with indent. Registers that do not read as hex are left out.
std::string ExpressTitle(const nlohmann::json &registers);
void ExpressLines(const nlohmann::json &registers, const std::string &indent, std::string &out);

}  // namespace sim
