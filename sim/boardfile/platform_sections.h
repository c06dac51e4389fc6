// Board-file tables [cmos], [services], [mac_lists], [uart], [redirect], [hdt] and [s3].
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

// Pairs a function that describes a table with one that reads it into the caller's BoardConfig.
// The describing half takes no board data, so it can be called without a board file; the parsing
// half writes only its own table's fields.
const SchemaTable &CmosTableSchema();
void ParseCmosTable(TomlSection &s, BoardConfig &c);
const SchemaTable &ServicesTableSchema();
void ParseServicesTable(TomlSection &s, BoardConfig &c);
const SchemaTable &MacListsTableSchema();
void ParseMacListsTable(TomlSection &s, BoardConfig &c);
const SchemaTable &UartTableSchema();
void ParseUartTable(TomlSection &s, BoardConfig &c);
const SchemaTable &RedirectTableSchema();
void ParseRedirectTable(TomlSection &s, BoardConfig &c);
const SchemaTable &HdtTableSchema();
void ParseHdtTable(TomlSection &s, BoardConfig &c);
const SchemaTable &S3TableSchema();
void ParseS3Table(TomlSection &s, BoardConfig &c);

}  // namespace sim
