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
// How a boot ended, as the first line of its section says it: "completed", or "ended by reset
// (0x06 written to port 0xCF9)". end is a boot's "end" object of the report.
std::string BootEndText(const nlohmann::json &end);
// The SMBIOS structures of every boot in hex, the way dmidecode -u shows them.
std::string RenderSmbiosHex(const nlohmann::json &report);
}  // namespace sim
