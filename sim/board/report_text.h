// The report as a firmware engineer reads it at a glance: one section per subsystem, rendered
// from the same JSON that --json prints.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {
std::string RenderReport(const nlohmann::json &report);
}
