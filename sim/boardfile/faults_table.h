// Board-file tables of fault injection ([faults]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &FaultsTableSchema();
void ParseFaultsTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
