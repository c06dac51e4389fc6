// Board-file sections of the BMC and the I2C buses: [bmc] and [i2c].
#pragma once

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

void ParseBmcSection(TomlSection &s, BoardConfig &c);
void ParseI2cSection(TomlSection &s, BoardConfig &c);

}  // namespace sim
