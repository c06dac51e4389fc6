/*
 * Works out from the board description and the root-port tokens which LAN ports have hardware
 * behind them. RootPortOf turns a token into a bus/device/function address, FunctionAt looks that
 * address up, and the bridge found there gives the bus range to search. LanPortsFitted accepts any
 * endpoint in that range, while PresenceCheckMiss follows the narrower search of ControllerBelow.
 * Nothing is stored between calls.
 */
#include "sim/report/lan_ports.h"

#include <fmt/format.h>

#include "board_tokens.h"

namespace sim {

namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFF;
constexpr uint32_t kSecondControllerBoard = 0x0000091F;  // subsystem of port 1 that checks port 3
constexpr uint8_t kNetworkClass = 0x02;

// Returns a pointer into the description, which must outlive it. A function described with an
// all-ones ID counts as not there.
const PcieFunctionDescription *FunctionAt(const PcieFabricDescription &pcie, uint16_t address) {
  for (const auto &f : pcie.functions)
    if (f.Address() == address && f.id != kAbsent) return &f;
  return nullptr;
}

// The root port a root-port token names, with the bus range its root complex has.
uint16_t RootPortOf(const PcieFabricDescription &pcie, uint32_t token_value) {
  // Bits 13 to 15 pick the root complex, bits 8 to 12 the bus offset in it, and the low byte is
  // device and function. Token 0x2109 names root complex 1, offset 1, device/function 0x09; with a
  // first bus of 0x40 that is 0x4109.
  unsigned index = (token_value >> 13) & 0x7, offset = (token_value >> 8) & 0x1F;
  uint8_t first = 0, last = 0;
  for (const auto &rc : pcie.root_complexes)
    if (rc.index == index) first = rc.first_bus, last = rc.last_bus;
  // An offset past the last bus falls back to bus 0, as does an index that matches no root
  // complex, since both bounds then stay 0.
  unsigned bus = last < first + offset ? 0 : first + offset;
  return static_cast<uint16_t>(bus << 8 | (token_value & 0xFF));
}

// Where the check reads the controller's ID: device 0 of the first bus below the root port whose
// device 0 is a network controller, bus 0xFF when there is none.
uint16_t ControllerBelow(const PcieFabricDescription &pcie, uint16_t root_port) {
  const PcieFunctionDescription *bridge = FunctionAt(pcie, root_port);
  if (bridge)
    for (unsigned bus = bridge->secondary; bus <= bridge->subordinate; ++bus)
      if (const auto *f = FunctionAt(pcie, static_cast<uint16_t>(bus << 8));
          f && (f->class_code >> 16) == kNetworkClass)
        return static_cast<uint16_t>(bus << 8);
  return 0xFF00;
}

constexpr uint32_t kLanPortTokens[] = {kTokenLan1RootPort, kTokenLan2RootPort, kTokenLan3RootPort,
                                       kTokenLan4RootPort};

}  // namespace

std::array<bool, 4> LanPortsFitted(const PcieFabricDescription &pcie, const TokenStore &tokens) {
  std::array<bool, 4> fitted{};
  for (size_t port = 0; port < 4; ++port) {
    const PcieFunctionDescription *bridge =
        FunctionAt(pcie, RootPortOf(pcie, static_cast<uint32_t>(tokens.Get(kLanPortTokens[port]))));
    if (!bridge) continue;
    // Any device number, function and class counts here, so a port can be fitted although
    // ControllerBelow finds no network controller under it.
    for (const auto &f : pcie.functions)
      if (f.id != kAbsent && f.kind == PcieFunctionDescription::Kind::kEndpoint &&
          f.bus >= bridge->secondary && f.bus <= bridge->subordinate)
        fitted[port] = true;
  }
  return fitted;
}

std::string MissingLanController::Text() const {
  return fmt::format("LAN port {} (no network controller below root port {} of token {})", lan_port,
                     PciAddressText(root_port), token);
}

std::optional<MissingLanController> PresenceCheckMiss(const PcieFabricDescription &pcie,
                                                      const TokenStore &tokens) {
  for (auto [port, token] :
       {std::pair{1u, kTokenLan1RootPort}, std::pair{3u, kTokenLan3RootPort}}) {
    MissingLanController miss{port, static_cast<uint32_t>(token),
                              RootPortOf(pcie, static_cast<uint32_t>(tokens.Get(token)))};
    const PcieFunctionDescription *controller =
        FunctionAt(pcie, ControllerBelow(pcie, miss.root_port));
    if (!controller) return miss;
    // Port 3 is looked at only when port 1 has a controller with this subsystem; any other board
    // passes on port 1 alone.
    if (port == 1 && controller->subsystem != kSecondControllerBoard) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sim
