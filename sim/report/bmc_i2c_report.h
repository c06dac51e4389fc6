// The BMC, bus and channel-service section of a boot's report: the board input bytes and the
// tokens they decode to, every IPMI exchange, the bus operations, the channel service calls and
// the virtual time each board-detection callback took.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "sim/boardfile/board_config.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/pei_core.h"

namespace sim {

nlohmann::json BmcI2cReport(const BmcI2cPlatform &platform, const BoardConfig::Bmc &settings,
                            const TokenStore &tokens, const PeiCore &pei);

}  // namespace sim
