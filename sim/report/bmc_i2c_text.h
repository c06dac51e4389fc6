// Text section of the report: board inputs and their tokens, BMC exchanges, bus operations,
// channel services and the time of each board-detection callback.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sim {
void BmcI2cText(const nlohmann::json &boot, std::string &out);
}
