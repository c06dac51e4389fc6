// The keys of a [[pcie.functions]] entry that make the function an onboard network controller:
//
//   nic = "intel-port"        # "intel-port", "receive-address", "broadcom-165f",
//                             # "broadcom-16d8", "broadcom" or "vpd"
//   mac = "00:11:22:33:44:55" # the address as the chip keeps it (other Broadcom chips: the
//                             # address of function 0; the 16D8: the chip's one address)
//   # VPD controllers only:
//   vpd = "82 05 00 ..."      # the raw image; or
//   vpd_keywords = { VA = "4", V2 = "001122334455" }   # VPD-R keywords of a built image
//   vpd_polls = 3             # the read of the address register that completes a VPD read
//   vpd_never_completes = true
//
// A VPD controller given neither vpd nor vpd_keywords carries VA = "4" and V2..V5 = mac plus
// 0..3 in the last octet. The function's id decides how the firmware reads it; nic decides
// where the model keeps the address.
#pragma once

#include <optional>

#include "sim/boardfile/board_toml.h"
#include "sim/devices/nic_description.h"

namespace sim {

std::optional<NicDescription> ParseNicKeys(TomlSection &function);

}  // namespace sim
