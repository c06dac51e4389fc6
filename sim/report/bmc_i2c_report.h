// The BMC, bus and channel-service section of a boot's report: the board input bytes and the
// tokens they decode to, every IPMI exchange, the bus operations, the channel service calls and
// the virtual time each board-detection callback took.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sim/boardfile/board_config.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/pei_core.h"

namespace sim {

// A board-detection callback by name: the host build's function, or what the image's map calls
// the function at that address; else "callback for <the PPI it waited for>".
std::string PeiCallbackName(EFI_PEIM_NOTIFY_ENTRY_POINT notify, const EFI_GUID &guid);

nlohmann::json BmcI2cReport(const BmcI2cPlatform &platform, const BoardConfig::Bmc &settings,
                            const TokenStore &tokens, const PeiCore &pei);

}  // namespace sim
