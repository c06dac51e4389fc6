// Where each MAC address came from: the function, its model, the method and the bytes read, told
// from the bus accesses of one collection call.
#include "sim/report/mac_sources.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nics/nic_board.h"
#include "sim/report/mac_report.h"

namespace {

using test::Mac;
using Kind = sim::NicDescription::Kind;
using nlohmann::json;

class MacSourcesTest : public test::NicBoardTest {
 protected:
  // One collection call with the bus recorded; the lists' report with a source on each entry.
  json CollectWithSources() {
    Driver([] {});
    boot().machine.RecordMmio(true);
    Lists lists = Collect();
    boot().machine.RecordMmio(false);
    json macs = sim::MacListsReport(lists.status, 0xA5, {lists.First(), lists.First() + 10}, 10,
                                    {lists.Second(), lists.Second() + 19}, 19);
    sim::AddMacSources(macs, boot().machine.RecordedMmio(), *boot().pcie_fabric, config.pcie);
    return macs;
  }
  // The source of the first entry of LAN port 1's list or of the second list.
  static json SourceOf(const json &macs, unsigned lan) {
    return macs[lan == 1 ? "first_list" : "second_list"]["entries"].at(0).value("source", json());
  }
};

// One controller at one LAN port (function 0 for port 1, functions 1..3 for ports 2..4).
struct SourceRow {
  const char *name;
  unsigned lan;
  Kind kind;
  const char *method;
  const char *read;  // empty: not checked (VPD)
  const char *rule;  // empty: none
  const char *keyword;
};

const SourceRow kSourceRows[] = {
    {"intel_port_registers", 1, Kind::kIntelPort, "port registers",
     "BAR 0 + 0x1E2120..0x1E2123 0x1E2140..0x1E2141", "", ""},
    {"receive_address", 4, Kind::kReceiveAddress, "receive address", "BAR 0 + 0x5400..0x5405", "",
     ""},
    {"broadcom_165f", 3, Kind::kBroadcom165F, "extended configuration bytes",
     "0x145 0x144 0x143 0x142 0x141 0x140", "", ""},
    {"broadcom_16d8_port_2", 2, Kind::kBroadcom16D8, "extended configuration bytes",
     "0x147 0x146 0x145 0x142 0x141 0x140", "+1 rule", ""},
    {"broadcom_16d8_port_3", 3, Kind::kBroadcom16D8, "extended configuration bytes",
     "0x147 0x146 0x145 0x142 0x141 0x140", "", ""},
    {"other_broadcom_function_3", 4, Kind::kBroadcom, "extended configuration bytes",
     "0x147 0x146 0x145 0x142 0x141 0x140", "function number added", ""},
    // Token 3 = 4: keyword number 1 for port 1, 2 for the others.
    {"vpd_port_1", 1, Kind::kVpd, "VPD keyword", "", "", "V2"},
    {"vpd_port_3", 3, Kind::kVpd, "VPD keyword", "", "", "V3"},
};

class MacSourceKindTest : public MacSourcesTest, public ::testing::WithParamInterface<SourceRow> {};

TEST_P(MacSourceKindTest, EntryNamesItsFunctionMethodAndRule) {
  const SourceRow &row = GetParam();
  const Mac mac = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0xFE};
  AddLanPort(row.lan);
  unsigned function = row.lan == 1 ? 0 : row.lan - 1;
  if (row.kind == Kind::kVpd)
    AddVpdNic(row.lan, function, sim::BuildVpdImage("LAN", sim::FourPortVpdKeywords(mac)));
  else
    AddNic(row.lan, function, row.kind, mac);

  json source = SourceOf(CollectWithSources(), row.lan);
  ASSERT_TRUE(source.is_object());
  EXPECT_EQ(source["function"], fmt::format("{:02x}:00.{}", NicBus(row.lan), function));
  EXPECT_EQ(source["model"], sim::NicKindName(row.kind));
  EXPECT_EQ(source["method"], row.method);
  if (*row.read) {
    EXPECT_EQ(source["read"], row.read);
    EXPECT_EQ(source["read_bytes"].get<std::string>().size(), 17u);
  }
  EXPECT_EQ(source.value("rule", ""), row.rule);
  EXPECT_EQ(source.value("keyword", ""), row.keyword);
  EXPECT_FALSE(source.contains("note")) << source.dump();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MacSourceKindTest, ::testing::ValuesIn(kSourceRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Board configuration 7: a VPD controller's entry is read again from the VPD of LAN port 1's
// controller, with the port index as the keyword number (port 3: V4, the address + 2).
TEST_F(MacSourcesTest, SecondVpdReadNamesLanPort1sController) {
  config.tokens[kTokenBoardConfig] = 7;
  const Mac first = {0x0C, 0x42, 0xA1, 0x00, 0x00, 0x10};
  const Mac third = {0x0C, 0x42, 0xA1, 0x00, 0x00, 0x30};
  AddLanPort(1);
  AddVpdNic(1, 0, sim::BuildVpdImage("LAN", sim::FourPortVpdKeywords(first)));
  AddLanPort(3);
  AddVpdNic(3, 2, sim::BuildVpdImage("LAN", sim::FourPortVpdKeywords(third)));

  json macs = CollectWithSources();
  json source = SourceOf(macs, 3);
  EXPECT_EQ(source["function"], "82:00.2");
  EXPECT_EQ(source["keyword"], "V4");
  EXPECT_EQ(source["vpd_function"], "02:00.0");
  EXPECT_EQ(source["read"], "VPD of 82:00.2 (256 bytes), VPD of 02:00.0 (256 bytes)");
  EXPECT_EQ(macs["second_list"]["entries"][0]["mac"], "0c:42:a1:00:00:12");
  EXPECT_EQ(sim::MacSourceText(source), "from 82:00.2 [15b3:1015] vpd: VPD keyword V4 of 02:00.0");
}

TEST_F(MacSourcesTest, VpdWithoutKeywordsSaysTheEntryStayedZero) {
  AddLanPort(1);
  AddVpdNic(1, 0, test::VpdImage({{0, "no keywords here"}}));
  json source = SourceOf(CollectWithSources(), 1);
  EXPECT_EQ(source["method"], "VPD keyword");
  EXPECT_FALSE(source.contains("keyword"));
  EXPECT_EQ(source["note"], "no usable keyword: the entry stayed zero");
}

// A function the board has no model for: the firmware reads the receive-address registers of a
// BAR nothing decodes, and the entry is what the bus gave.
TEST_F(MacSourcesTest, FunctionWithoutModelShowsTheBytesTheBusGave) {
  AddLanPort(2);
  auto &f = AddFunction(2, 1, 0x10D38086);
  f.bar0 = 0xF5000000;
  json source = SourceOf(CollectWithSources(), 2);
  EXPECT_EQ(source["model"], "none");
  EXPECT_EQ(source["id"], "8086:10d3");
  EXPECT_EQ(source["method"], "receive address");
  EXPECT_EQ(source["read_bytes"], "FF FF FF FF FF FF");
}

// The explanation from accesses alone: stores begin at the command write; an entry that is not
// what was read says so; entries past the stores seen get nothing.
TEST(MacSourcesExplainTest, EntriesAreComparedWithTheBytesRead) {
  const uint64_t ecam = sim::PcieFabric::kEcamBase;
  const uint16_t fn = 0x0200;
  std::vector<sim::Machine::MmioAccess> accesses = {
      {ecam + (fn << 12) + 0x140, 0x11, 1, 1, false},  // before any store: not counted
      {ecam + (fn << 12) + 0x04, 0x06, 1, 1, true},
  };
  for (uint16_t reg = 0x140; reg < 0x146; ++reg)
    accesses.push_back({ecam + (fn << 12) + reg, static_cast<uint64_t>(reg & 0xFF), 1, 1, false});
  std::vector<sim::MacSourceFunction> functions = {{fn, 0x165F14E4, 0, 0, "broadcom-165f"}};

  json same = sim::ExplainMacSources(accesses, functions,
                                     {{0x40, 0x41, 0x42, 0x43, 0x44, 0x45}, {1, 2, 3, 4, 5, 6}});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0]["read"], "0x140..0x145");
  EXPECT_EQ(same[0]["read_bytes"], "40 41 42 43 44 45");
  EXPECT_FALSE(same[0].contains("note"));

  json other = sim::ExplainMacSources(accesses, functions, {{0x40, 0x41, 0x42, 0x43, 0x44, 0x47}});
  EXPECT_EQ(other[0]["note"], "the entry differs from the bytes read");
  EXPECT_FALSE(other[0].contains("rule"));

  accesses.resize(2);
  json none = sim::ExplainMacSources(accesses, functions, {{0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(none[0]["method"], "nothing read");
  EXPECT_TRUE(sim::ExplainMacSources({}, functions, {{0, 0, 0, 0, 0, 0}}).empty());
}

}  // namespace
