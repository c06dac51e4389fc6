// Board-file tables of the processor ([cpu]) and CMOS RAM ([cmos]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &CpuTableSchema();
void ParseCpuTable(TomlSection &s, BoardConfig &c);
const SchemaTable &CmosTableSchema();
void ParseCmosTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
