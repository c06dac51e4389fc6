// The NIC keys of a [[pcie.functions]] entry: accepted forms and the mistakes that stop a board.
#include <gtest/gtest.h>

#include "sim/boardfile/board_file.h"
#include "sim/devices/nic_vpd.h"

namespace {

// Board texts are parsed in memory and the resulting PCIe function is checked, with no firmware
// run. Each text starts from this endpoint entry and appends key lines. That works because the
// string ends in a newline and opens no later table, so appended keys still belong to the same
// function. The last test goes further and builds a NIC model from the parsed function to read its
// config space.
const std::string kEndpoint = R"(
[[pcie.functions]]
bus = 2
device = 0
function = 1
kind = "endpoint"
id = 0x1015_15B3
class_code = 0x020000
)";

TEST(NicBoardFileTest, VpdControllerWithKeywordsAndPolls) {
  auto config = sim::ParseBoardText(kEndpoint + R"(nic = "vpd"
mac = "b8:59:9f:40:50:60"
vpd_keywords = { VA = "1", V2 = "B8599F405060" }
vpd_polls = 5
)",
                                    "t.toml");
  const auto &nic = config.pcie.functions.at(0).nic;
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->kind, sim::NicDescription::Kind::kVpd);
  EXPECT_EQ(nic->vpd_polls, 5u);
  // The image is compared byte for byte. The text gives no identifier, so "Onboard LAN" has to
  // come from the parser, and the pairs stand here as V2 then VA although the text writes VA
  // first.
  EXPECT_EQ(nic->vpd, sim::BuildVpdImage("Onboard LAN", {{"V2", "B8599F405060"}, {"VA", "1"}}));
}

TEST(NicBoardFileTest, EveryKindByName) {
  for (const char *kind :
       {"intel-port", "receive-address", "broadcom-165f", "broadcom-16d8", "broadcom", "vpd"}) {
    SCOPED_TRACE(kind);
    auto config = sim::ParseBoardText(
        kEndpoint + "nic = \"" + kind + "\"\nmac = \"00:11:22:33:44:55\"\n", "t.toml");
    ASSERT_TRUE(config.pcie.functions.at(0).nic.has_value());
    // Going from name to kind and back catches a parser and a NicKindName that disagree on a
    // spelling.
    EXPECT_STREQ(sim::NicKindName(config.pcie.functions[0].nic->kind), kind);
    EXPECT_EQ(config.pcie.functions[0].nic->mac,
              (std::array<uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  }
}

TEST(NicBoardFileTest, MistakesNameTheKey) {
  struct Row {
    std::string text;
    // Text the error message has to contain. When two keys conflict, as vpd and vpd_keywords do in
    // the last row, this is the one to be blamed.
    std::string key;
  } rows[] = {
      {kEndpoint + "nic = \"e1000\"\nmac = \"00:11:22:33:44:55\"\n", "nic"},
      {kEndpoint + "nic = \"broadcom\"\n", "mac"},
      {kEndpoint + "nic = \"broadcom\"\nmac = \"00:11:22:33:44\"\n", "mac"},
      {kEndpoint + "mac = \"00:11:22:33:44:55\"\n", "mac"},
      {kEndpoint + "nic = \"broadcom\"\nmac = \"00:11:22:33:44:55\"\nvpd_polls = 3\n", "vpd_polls"},
      {kEndpoint + "nic = \"vpd\"\nmac = \"00:11:22:33:44:55\"\nvpd = \"56 41\"\nvpd_keywords = { "
                   "VA = \"1\" }\n",
       "vpd_keywords"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    try {
      sim::ParseBoardText(row.text, "t.toml");
      // Reached only if parsing did not throw; the failure is recorded and the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError &e) {
      EXPECT_NE(std::string(e.what()).find(row.key), std::string::npos) << e.what();
    }
  }
}

}  // namespace

TEST(NicBoardFileTest, AnExplicitCapabilityListIsUsedAsItStands) {
  const std::string nic = "nic = \"vpd\"\nmac = \"b8:59:9f:40:50:60\"\n";
  struct Row {
    const char *name;
    std::string keys;
    uint8_t pointer;     // the byte at 0x34
    // Follows the capability ID, not the pointer: ID 0x03 is VPD in PCI, so the list at 0x40 with
    // ID 0x01 gives 0.
    uint8_t capability;  // where the model's VPD capability sits, 0 for none
  };
  const Row rows[] = {
      {"no list: the model adds one", "", 0xF8, 0xF8},
      {"a list without VPD stays so", "capabilities = [{ offset = 0x40, id = 0x01, next = 0 }]\n",
       0x40, 0},
      {"an empty list stays empty", "capabilities = []\n", 0, 0},
      {"a pointer alone is kept", "capabilities_pointer = 0x60\n", 0x60, 0},
      {"the list's own VPD capability", "capabilities = [{ offset = 0x48, id = 0x03, next = 0 }]\n",
       0x48, 0x48},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto config = sim::ParseBoardText(kEndpoint + row.keys + nic, "t.toml");
    const auto &f = config.pcie.functions.at(0);
    sim::VpdNic model(f.nic->vpd, 1, false);
    // Lays out the config space that the reads below inspect, so it has to come first.
    model.Build(f);
    EXPECT_EQ(model.ConfigRead(0x34, 1), row.pointer);
    EXPECT_EQ(model.Capability(), row.capability);
    EXPECT_EQ(model.ConfigRead(0x00, 4), 0x101515B3u) << "the header is left alone";
  }
}
