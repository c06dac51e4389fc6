// The report as a firmware engineer reads it at a glance: one section per subsystem, rendered
// from the same JSON that --json prints.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sim {
struct ReportView {
  // Adds the lspci -vv-like detail of every PCIe function.
  bool verbose = false;
};
std::string RenderReport(const nlohmann::json &report, const ReportView &view = {});
// The SMBIOS structures of every boot in hex, the way dmidecode -u shows them.
std::string RenderSmbiosHex(const nlohmann::json &report);
}  // namespace sim
