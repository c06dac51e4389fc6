// Board-file tables [board], [tokens], [setup], [cpu], [pei], [connect_notify], [faults] and
// [bounds].
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

// Each table comes as a pair: a function that returns the table's schema by const reference, which
// the caller does not own, and a parser that takes the table's section and the BoardConfig. The
// parsers return nothing, so what they read reaches the caller through the configuration.
const SchemaTable &BoardTableSchema();
void ParseBoardTable(TomlSection &s, BoardConfig &c);
const SchemaTable &TokensTableSchema();
void ParseTokensTable(TomlSection &s, BoardConfig &c);
const SchemaTable &SetupTableSchema();
void ParseSetupTable(TomlSection &s, BoardConfig &c);
const SchemaTable &CpuTableSchema();
void ParseCpuTable(TomlSection &s, BoardConfig &c);
const SchemaTable &PeiTableSchema();
void ParsePeiTable(TomlSection &s, BoardConfig &c);
const SchemaTable &ConnectNotifyTableSchema();
void ParseConnectNotifyTable(TomlSection &s, BoardConfig &c);
const SchemaTable &FaultsTableSchema();
void ParseFaultsTable(TomlSection &s, BoardConfig &c);
const SchemaTable &BoundsTableSchema();
void ParseBoundsTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
