// Board-file tables of the outside DXE services ([services]) and the MAC lists of the board-hook
// consumer ([mac_lists]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &ServicesTableSchema();
void ParseServicesTable(TomlSection &s, BoardConfig &c);
const SchemaTable &MacListsTableSchema();
void ParseMacListsTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
