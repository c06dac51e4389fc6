// The [pcie] section of a board file: root complexes and the functions of the fabric.
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

void ParsePcieSection(TomlSection &section, BoardConfig &config);

}  // namespace sim
