// Board-file tables of the serial console UART ([uart]), the redirect port ([redirect]) and the HDT
// debugger ([hdt]).
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &UartTableSchema();
void ParseUartTable(TomlSection &s, BoardConfig &c);
const SchemaTable &RedirectTableSchema();
void ParseRedirectTable(TomlSection &s, BoardConfig &c);
const SchemaTable &HdtTableSchema();
void ParseHdtTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
