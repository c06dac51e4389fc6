// The PCIe part of a boot's report: the root complexes' bus ranges as the host bridge reports
// them and every function of the fabric as it stands at the end of the boot (JSON), and the
// text section that draws it as a tree.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_fabric.h"

namespace sim {

// registers: each function's registers decoded too (PcieFunctionDetail), as JSON and the
// detailed text show them.
nlohmann::json PcieFabricReport(const PcieFabric &fabric, const PcieFabricDescription &description,
                                bool registers = true);

// Text section "PCIe" from boot.report["pcie"].
void RenderPcieTree(const nlohmann::json &boot, std::string &out);
// The functions of a report's PCIe fabric that lspci lists: all but those whose vendor ID reads
// 0xFFFF (an empty slot), whose addresses go to *unlisted when given, space-separated.
std::vector<const nlohmann::json *> ListedPcieFunctions(const nlohmann::json &functions,
                                                        std::string *unlisted = nullptr);

}  // namespace sim
