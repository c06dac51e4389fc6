/*
 * Builds the board that the policy tests start from and boots the driver on it. PolicyBoard
 * describes four root bridges with a network controller behind each, and tests edit that
 * description through NicOn and RemoveNic before booting. BootToConnectNotify starts a new boot,
 * and Suppressed and Structures then read the results from that boot's services, so they are
 * called after it.
 */
#include "policy_board.h"

#include <algorithm>

#include "board_guids.h"
#include "policy/driver_entry.h"

namespace policy_test {

namespace {

sim::PcieFunctionDescription RootBridge(uint8_t bus, uint8_t secondary) {
  sim::PcieFunctionDescription f;
  f.bus = bus;
  f.device = 1;
  f.kind = sim::PcieFunctionDescription::Kind::kBridge;
  f.id = 0x14831022;
  f.class_code = 0x060400;
  f.secondary = secondary;
  f.subordinate = secondary;
  return f;
}

sim::PcieFunctionDescription Nic(uint8_t bus) {
  sim::PcieFunctionDescription f;
  f.bus = bus;
  f.id = kOtherNicId;
  f.class_code = 0x020000;
  f.subsystem = 0x416314E4;
  return f;
}

}  // namespace

sim::BoardConfig PolicyBoard() {
  sim::BoardConfig c;
  c.name = "post-connect policy test board";
  // LAN ports 1..4: root complexes 0..3, bus offsets 1..4, device 1 function 0.
  c.tokens = {{1, 0x0108}, {449, 0x2208}, {450, 0x4308}, {451, 0x6408},
              {4, 0},      {445, 1},      {446, 0},      {447, 3}};
  c.pcie.root_complexes = {{0, 0x00, 0x3F}, {1, 0x40, 0x7F}, {2, 0x80, 0xBF}, {3, 0xC0, 0xFF}};
  // Each bus is the first bus of its root complex plus the port's offset: 0x40 + 2 = 0x42 for LAN
  // port 2. The controller sits one bus further, at 0x43.
  const uint8_t root_bus[4] = {0x01, 0x42, 0x83, 0xC4};
  for (int i = 0; i < 4; ++i) {
    c.pcie.functions.push_back(RootBridge(root_bus[i], kLanBus[i]));
    c.pcie.functions.push_back(Nic(kLanBus[i]));
  }
  // The tokens stay as given: no platform PPI triggers the board readout.
  c.pei_ppi_order = {"stall"};
  return c;
}

// The pointer goes into config.pcie.functions, so adding or removing functions can leave it
// dangling.
sim::PcieFunctionDescription *NicOn(sim::BoardConfig &config, uint8_t bus) {
  for (auto &f : config.pcie.functions)
    if (f.bus == bus && f.kind == sim::PcieFunctionDescription::Kind::kEndpoint) return &f;
  return nullptr;
}

// The root bridge stays, so the port still exists with nothing behind it.
void RemoveNic(sim::BoardConfig &config, uint8_t bus) {
  std::erase_if(config.pcie.functions, [&](const sim::PcieFunctionDescription &f) {
    return f.bus == bus && f.kind == sim::PcieFunctionDescription::Kind::kEndpoint;
  });
}

sim::BootEnd PolicyTest::BootToConnectNotify(unsigned installs,
                                             const std::function<void()> &before) {
  NewBoot();
  sim::Boot &b = boot();
  return Firmware([&] {
    b.dxe->InstallProtocol(gPcdProtocolGuid, b.tokens.Protocol(), "platform");
    b.InstallOutsideDxeServices();
    BoardPolicyDxeEntry(b.dxe->ImageHandle(), b.dxe->SystemTable());
    // Runs after the driver's entry point, so a fault set here cannot disturb the entry itself.
    if (before) before();
    for (unsigned i = 0; i < installs; ++i)
      b.dxe->InstallProtocol(gConnectNotifyProtocolGuid, nullptr, "platform");
  });
}

std::vector<unsigned> PolicyTest::Suppressed() {
  std::vector<unsigned> out;
  auto *service = sim::SetupControlService::Of(boot().machine);
  // A missing service gives the same empty list as a service that was not called.
  if (!service) return out;
  for (const auto &c : service->Calls()) {
    EXPECT_EQ(c.variable, "Setup");
    out.push_back(c.question);
  }
  return out;
}

const std::vector<sim::SmbiosTableService::Structure> *PolicyTest::Structures() {
  auto *service = sim::SmbiosTableService::Of(boot().machine);
  return service ? &service->Structures() : nullptr;
}

}  // namespace policy_test
