// The PCIe part of a boot's report: JSON and the text tree.
#include <gtest/gtest.h>

#include <string>

#include "pcie/pcie_test_support.h"
#include "sim/boot/boot.h"
#include "sim/report/report_text.h"

namespace {

// Runs a simulated board with a hand-built PCIe fabric and checks its report in two forms. The
// JSON is read field by field for the root complexes, one bridge and one endpoint, then the text
// rendered from the same report must contain the whole device tree. One function sits on a bus
// that neither root complex covers, so the tree has to list it apart.
TEST(PcieReportTest, JsonAndTreeShowTheFabric) {
  sim::BoardConfig config;
  config.pcie.root_complexes = {{0, 0x00, 0x3F}, {1, 0x40, 0x7F}};
  // The vendor is the low half of the ID word and the device the high half: 0x15728086 reads back
  // as 8086 and 1572.
  auto nic = test::Endpoint(0x02, 0, 0, 0x020000, 0x15728086);
  nic.subsystem = 0x0000091F;
  config.pcie.functions = {test::Bridge(0x01, 1, 0x02, 0x03), nic,
                           test::Endpoint(0x03, 0, 0, 0x010802, 0xA808144D),
                           test::Bridge(0x02, 2, 0x03, 0x03), test::Endpoint(0x90, 0, 0)};
  sim::RunResult result = sim::RunBoard(config);
  const auto &pcie = result.report["boots"][0]["pcie"];
  ASSERT_EQ(pcie["root_complexes"].size(), 2u);
  EXPECT_EQ(pcie["root_complexes"][1]["first_bus"], 0x40);
  EXPECT_EQ(pcie["root_complexes"][1]["last_bus"], 0x7F);
  // Five functions are configured; the sixth is the host bridge at 00:00.0, so the configured ones
  // start at index 1.
  ASSERT_EQ(pcie["functions"].size(), 6u);
  const auto &port = pcie["functions"][1];
  EXPECT_EQ(port["address"], "01:01.0");
  EXPECT_EQ(port["kind"], "bridge");
  EXPECT_EQ(port["secondary"], 2);
  EXPECT_EQ(port["subordinate"], 3);
  const auto &f = pcie["functions"][2];
  EXPECT_EQ(f["address"], "02:00.0");
  EXPECT_EQ(f["vendor"], "8086");
  EXPECT_EQ(f["device_id"], "1572");
  EXPECT_EQ(f["class_code"], "020000");
  EXPECT_EQ(f["subsystem"], "091f:0000");
  EXPECT_EQ(f["class_name"], "Ethernet controller");

  std::string text = sim::RenderReport(result.report);
  const std::string tree =
      "  PCIe (ECAM at 0xE0000000)\n"
      "    root complex 0, buses 00-3f\n"
      "     +-00:00.0 [1022:1480] Host bridge (class 060000)\n"
      "     \\-01:01.0 [1022:1483] PCI bridge (class 060400) [02-03]\n"
      "       +-02:00.0 [8086:1572] Ethernet controller (class 020000) subsystem 091f:0000\n"
      "       \\-02:02.0 [1022:1483] PCI bridge (class 060400) [03-03]\n"
      "         \\-03:00.0 [144d:a808] Non-Volatile memory controller (class 010802) subsystem "
      "0000:0000\n"
      "    root complex 1, buses 40-7f\n"
      "    outside every root complex's bus range\n"
      "     \\-90:00.0 [8086:1572] Ethernet controller (class 020000) subsystem 0000:0000\n";
  // Matched as one unbroken block, so an extra or reordered line fails. 03:00.0 nests under
  // 02:02.0, whose bus range is 03-03, although it was configured first.
  EXPECT_NE(text.find(tree), std::string::npos) << text;
}

}  // namespace
