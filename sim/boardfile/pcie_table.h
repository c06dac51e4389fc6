// The [pcie] table of a board file: the host bridge, root complexes and the functions of the
// fabric.
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &PcieTableSchema();
void ParsePcieTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
