// Board-file tables of the board as a whole ([board]) and the bounds of a run ([bounds]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &BoardTableSchema();
void ParseBoardTable(TomlSection &s, BoardConfig &c);
const SchemaTable &BoundsTableSchema();
void ParseBoundsTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
