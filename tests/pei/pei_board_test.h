// Fixture for the board-detection callbacks: one boot of the virtual board with its BMC, buses
// and channel services, platform PPIs installed by name, callbacks run on the firmware stack.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_detect_pei.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/platform_ppis.h"
#include "support/board_fixture.h"

namespace test {

class PeiBoardTest : public BoardTest {
 protected:
  sim::BmcI2cPlatform &platform() { return sim::BmcI2cPlatform::Of(boot().machine); }
  EFI_PEI_SERVICES **Services() { return boot().pei->Services(); }

  // The token database reached through the PCD PPI, as at the start of PEI.
  void EnsurePcdPpi() {
    if (boot().pei->Locate(gPcdPpiGuid)) return;
    boot().pei->InstallPlatformPpi(gPcdPpiGuid, boot().tokens.Ppi(), "platform");
  }
  // The platform installs these PPIs, in this order; callbacks registered by then run.
  void Install(const std::vector<std::string> &names) {
    EnsurePcdPpi();
    Firmware([&] {
      for (const auto &name : names)
        boot().pei->InstallPlatformPpi(*sim::GuidByName(name),
                                       sim::MakePlatformPpi(name, boot().machine), "platform");
    });
  }
  void RunEntry() {
    EnsurePcdPpi();
    Firmware(
        [&] { BoardDetectPeiEntry(nullptr, const_cast<const EFI_PEI_SERVICES **>(Services())); });
  }
  EFI_STATUS Run(EFI_PEIM_NOTIFY_ENTRY_POINT callback) {
    EnsurePcdPpi();
    EFI_STATUS status = EFI_ABORTED_BY_TEST;
    Firmware([&] { status = callback(Services(), nullptr, nullptr); });
    return status;
  }

  // Stall calls of the boot with this many microseconds.
  unsigned Stalls(uint64_t microseconds) {
    unsigned count = 0;
    for (const auto &e : boot().machine.GetTrace().Category("pei")) {
      const sim::TraceArg *us = e.Find("microseconds");
      count += e.name == "Stall" && us && us->number == microseconds;
    }
    return count;
  }
  unsigned AllStalls() {
    unsigned count = 0;
    for (const auto &e : boot().machine.GetTrace().Category("pei")) count += e.name == "Stall";
    return count;
  }
  bool Written(uint32_t token) {
    for (const auto &w : boot().tokens.Writes())
      if (w.token == token) return true;
    return false;
  }
  std::vector<uint32_t> WrittenTokens() {
    std::vector<uint32_t> out;
    for (const auto &w : boot().tokens.Writes()) out.push_back(w.token);
    return out;
  }
  // "service: text" of every byte-access, SMBus and channel-service call, in order.
  std::vector<std::string> Operations() {
    std::vector<std::string> out;
    for (const auto &e : platform().log.Entries()) out.push_back(e.source + ": " + e.text);
    return out;
  }

  static constexpr EFI_STATUS EFI_ABORTED_BY_TEST = EFI_ERROR_CODE(0x7E57);
};

}  // namespace test
