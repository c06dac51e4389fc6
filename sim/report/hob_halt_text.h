// Text section of the report: the HOB list, the heap buffers on the list, POST codes and halts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sim {
void HobAndHaltReportText(const nlohmann::json &boot, std::string &out);
}
