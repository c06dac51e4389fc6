// The detail of one PCIe function as lspci -vv shows it: command and status, the base address
// registers, the capability lists and the VPD fields. The JSON carries the registers decoded;
// the text section (boardsim --verbose) prints them the way lspci does.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sim/devices/pcie_function.h"

namespace sim {

// revision, header_type, status, bars, capabilities, extended_capabilities and, for a function
// that serves VPD, vpd: fields added to the function's entry in the PCIe report.
nlohmann::json PcieFunctionDetail(const PcieFunction &function);

// The resources of a VPD image: the identifier string, the read-only and read-write keywords,
// the checksum, and what stops a walk early (a resource running past the image, say).
nlohmann::json DecodeVpdImage(const std::vector<uint8_t> &image);

// Text section "PCIe functions in detail" from boot.report["pcie"].
void RenderPcieDetail(const nlohmann::json &boot, std::string &out);

}  // namespace sim
