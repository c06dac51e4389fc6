// The keys of a [[pcie.functions]] entry that make the function an onboard network controller
// (nic, mac, vpd, vpd_keywords, vpd_polls, vpd_never_completes). The function's id decides how
// the firmware reads the address; nic decides where the model keeps it.
#pragma once

#include <optional>
#include <vector>

#include "sim/boardfile/board_toml.h"
#include "sim/devices/nic_description.h"
#include "sim/devices/pcie_description.h"

namespace sim {

const std::vector<SchemaKey> &NicKeySchemas();
// f is the function as read so far, its capability list included.
std::optional<NicDescription> ParseNicKeys(TomlSection &function, const PcieFunctionDescription &f);

}  // namespace sim
