// Board-file tables of the BMC and the I2C buses: [bmc] and [i2c].
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

const SchemaTable &BmcTableSchema();
void ParseBmcTable(TomlSection &s, BoardConfig &c);
const SchemaTable &I2cTableSchema();
void ParseI2cTable(TomlSection &s, BoardConfig &c);

}  // namespace sim
