// Board-file tables of the configuration tokens ([tokens]) and the Setup variable ([setup]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &TokensTableSchema();
void ParseTokensTable(TomlSection &s, BoardConfig &c);
const SchemaTable &SetupTableSchema();
void ParseSetupTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
