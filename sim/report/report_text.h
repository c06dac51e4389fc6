// The report as a firmware engineer reads it at a glance: one section per subsystem, rendered
// from the same JSON that --json prints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {
std::string RenderReport(const nlohmann::json &report);
// The SMBIOS structures of every boot in hex, the way dmidecode -u shows them.
std::string RenderSmbiosHex(const nlohmann::json &report);
}
