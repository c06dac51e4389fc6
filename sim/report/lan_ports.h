// The board's four onboard LAN ports as its description has them, for reports to name: each
// port's root port (its root-port token translated with the board's root-complex bus ranges) and
// whether a controller answers below it; and which controller the policy's presence check finds
// missing, worked out the way the check looks: LAN port 1's root port (token 1), the first bus
// below it whose device 0 is a network controller, that controller's ID; on a board whose port 1
// controller carries subsystem 0x0000091F, LAN port 3 (token 450) the same way. The firmware's
// own probes decide what it does: this only names ports in a report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/devices/pcie_description.h"
#include "sim/pcd/token_store.h"

namespace sim {

struct MissingLanController {
  unsigned lan_port = 0;   // 1 or 3
  uint32_t token = 0;      // the port's root-port token
  uint16_t root_port = 0;  // the root port's bus/device/function
  // "LAN port 1 (no network controller below root port 01:01.0 of token 1)"
  std::string Text() const;
};

std::optional<MissingLanController> PresenceCheckMiss(const PcieFabricDescription &pcie,
                                                      const TokenStore &tokens);

// Whether an endpoint answers below the root port of LAN ports 1 to 4.
std::array<bool, 4> LanPortsFitted(const PcieFabricDescription &pcie, const TokenStore &tokens);

}  // namespace sim
