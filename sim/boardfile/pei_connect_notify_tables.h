// Board-file tables of the order of the platform's PPIs ([pei]) and connect-notify
// ([connect_notify]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &PeiTableSchema();
void ParsePeiTable(TomlSection &s, BoardConfig &c);
const SchemaTable &ConnectNotifyTableSchema();
void ParseConnectNotifyTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
