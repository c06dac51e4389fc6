// A board for the post-connect policy and the M.2 slot record: four root complexes, one LAN
// port root bridge in each, a network controller behind every port, and the services and
// tokens the driver needs. Tests take a LAN controller away or change it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim/devices/cmos_ram.h"
#include "sim/devices/reset_control.h"
#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "support/board_fixture.h"

namespace policy_test {

// Buses of the controllers behind LAN ports 1 to 4.
inline constexpr uint8_t kLanBus[4] = {0x02, 0x43, 0x84, 0xC5};
inline constexpr uint32_t kOtherNicId = 0x16D814E4;

sim::BoardConfig PolicyBoard();
// The description of the controller on a bus (function 0), or nullptr.
sim::PcieFunctionDescription *NicOn(sim::BoardConfig &config, uint8_t bus);
void RemoveNic(sim::BoardConfig &config, uint8_t bus);

class PolicyTest : public test::BoardTest {
 protected:
  void SetUp() override { config = PolicyBoard(); }

  // A fresh boot: the PCD protocol and the board's services installed, the driver started,
  // `before` run, then connect-notify installed `installs` times.
  sim::BootEnd BootToConnectNotify(unsigned installs = 1, const std::function<void()> &before = {});

  std::vector<unsigned> Suppressed();
  unsigned CmosAccesses() { return sim::CmosRam::Of(boot().machine)->Accesses(); }
  uint8_t RetryCounter() { return persistent.cmos[0x58]; }
  bool ResetRequested() { return boot().reset_control->ResetWrite().has_value(); }
  const std::vector<sim::SmbiosTableService::Structure> *Structures();
};

}  // namespace policy_test
