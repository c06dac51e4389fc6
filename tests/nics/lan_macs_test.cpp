// The MAC collection of slot 4: each chip kind's byte order, the BAR forms, the function numbers
// of LAN ports 2..4, the board configurations that change the collection, absent ports and
// functions. The lists are checked with guard bytes around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "common/pci_config.h"
#include "nic_board.h"
#include "pcie/pcie_test_support.h"

namespace {

using test::Mac;
using Kind = sim::NicDescription::Kind;

class LanMacsTest : public test::NicBoardTest {};

// One controller at one LAN port (function 0 for port 1, functions 1..3 for ports 2..4 with
// token 3 = 4).
struct ChipRow {
  const char *name;
  unsigned lan;
  Kind kind;
  uint32_t id;
  Mac stored;  // the address as the chip keeps it
  uint64_t bar0;
  bool bar0_64;
  Mac expected;
};

const ChipRow kChipRows[] = {
    {"intel port registers, 32-bit BAR",
     1,
     Kind::kIntelPort,
     0x15728086,
     {0x3C, 0xEC, 0xEF, 0x10, 0x20, 0x30},
     0xF0000000,
     false,
     {0x3C, 0xEC, 0xEF, 0x10, 0x20, 0x30}},
    {"intel port registers, 64-bit BAR above 4 GiB",
     2,
     Kind::kIntelPort,
     0x104E8086,
     {0x00, 0x1B, 0x21, 0xA0, 0xB0, 0xC0},
     0x3F000000000,
     true,
     {0x00, 0x1B, 0x21, 0xA0, 0xB0, 0xC0}},
    {"intel port registers, 64-bit BAR below 4 GiB",
     3,
     Kind::kIntelPort,
     0x15FF8086,
     {0x00, 0x1B, 0x21, 0x01, 0x02, 0x03},
     0xF4000000,
     true,
     {0x00, 0x1B, 0x21, 0x01, 0x02, 0x03}},
    {"receive-address registers, 32-bit BAR",
     4,
     Kind::kReceiveAddress,
     0x15218086,
     {0xA0, 0x36, 0x9F, 0x70, 0x80, 0x93},
     0xF5000000,
     false,
     {0xA0, 0x36, 0x9F, 0x70, 0x80, 0x93}},
    {"receive-address registers, 64-bit BAR",
     1,
     Kind::kReceiveAddress,
     0x10D38086,
     {0x68, 0x05, 0xCA, 0x01, 0x02, 0x03},
     0x2000000000,
     true,
     {0x68, 0x05, 0xCA, 0x01, 0x02, 0x03}},
    {"broadcom 165f",
     3,
     Kind::kBroadcom165F,
     0x165F14E4,
     {0x00, 0x10, 0x18, 0x01, 0x02, 0x03},
     0,
     false,
     {0x00, 0x10, 0x18, 0x01, 0x02, 0x03}},
    {"broadcom 16d8 at LAN port 2 adds one",
     2,
     Kind::kBroadcom16D8,
     0x16D814E4,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     0,
     false,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x67}},
    {"broadcom 16d8 at LAN port 2 wraps without carry",
     2,
     Kind::kBroadcom16D8,
     0x16D814E4,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0xFF},
     0,
     false,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x00}},
    {"broadcom 16d8 at LAN port 3 as stored",
     3,
     Kind::kBroadcom16D8,
     0x16D814E4,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     0,
     false,
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {"other broadcom at function 3 adds 3",
     4,
     Kind::kBroadcom,
     0x165714E4,
     {0x00, 0x10, 0x18, 0xAA, 0xBB, 0xFE},
     0,
     false,
     {0x00, 0x10, 0x18, 0xAA, 0xBB, 0x01}},
    {"other broadcom at function 0",
     1,
     Kind::kBroadcom,
     0x16A114E4,
     {0x00, 0x10, 0x18, 0xAA, 0xBB, 0xFE},
     0,
     false,
     {0x00, 0x10, 0x18, 0xAA, 0xBB, 0xFE}},
    // An Intel ID outside the port-register list keeps its address in receive-address registers.
    {"intel outside the list",
     2,
     Kind::kReceiveAddress,
     0x15338086,
     {0x3C, 0xFD, 0xFE, 0x01, 0x02, 0x03},
     0xF6000000,
     false,
     {0x3C, 0xFD, 0xFE, 0x01, 0x02, 0x03}},
};

class ChipKindTest : public test::NicBoardTest, public ::testing::WithParamInterface<ChipRow> {};

TEST_P(ChipKindTest, EntryHoldsTheAddressInOctetOrder) {
  const ChipRow &row = GetParam();
  unsigned function = row.lan == 1 ? 0 : row.lan - 1;
  for (unsigned lan = 1; lan <= 4; ++lan) AddLanPort(lan);
  auto &f = AddNic(row.lan, function, row.kind, row.stored, row.id);
  f.bar0 = row.bar0;
  f.bar0_64 = row.bar0_64;

  auto lists = Collect();
  EXPECT_EQ(lists.status, EFI_SUCCESS);
  if (row.lan == 1) {
    EXPECT_EQ(lists.first[kGuard + 3], 1);
    EXPECT_EQ(lists.FirstEntry(), row.expected);
    EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + 10));
    EXPECT_EQ(lists.second[kGuard], 0);
    EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 1));
  } else {
    EXPECT_EQ(lists.first[kGuard + 3], 0);
    EXPECT_EQ(lists.second[kGuard], 1);
    EXPECT_EQ(lists.SecondEntry(0), row.expected);
    EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 7));
  }
  // Memory space and bus master enabled on the function read.
  auto *nic = boot().pcie_fabric->Find(NicAddress(row.lan, function));
  EXPECT_EQ(nic->Word(sim::pcie_reg::kCommand) & 0x6, 0x6);
  // Registers behind BAR 0 are copied a byte at a time, in rising address order: six reads of
  // eight bits (the ECAM window below 0xF0000000 is configuration space, not a BAR).
  if (row.kind == Kind::kIntelPort || row.kind == Kind::kReceiveAddress) {
    std::vector<std::pair<unsigned, uint64_t>> bar_reads;  // width, address
    for (const auto &e : boot().machine.GetTrace().Category("mmio")) {
      unsigned width = 0;
      unsigned long long address = 0;
      if (std::sscanf(e.Text().c_str(), "read%u 0x%llX", &width, &address) == 2 &&
          address >= 0xF0000000)
        bar_reads.emplace_back(width, address);
    }
    ASSERT_EQ(bar_reads.size(), 6u);
    for (size_t i = 0; i < bar_reads.size(); ++i) {
      EXPECT_EQ(bar_reads[i].first, 8u) << "read " << i;
      if (i > 0) {
        EXPECT_GT(bar_reads[i].second, bar_reads[i - 1].second) << "read " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChipKindTest, ::testing::ValuesIn(kChipRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// The 16D8 model keeps the bytes of the example: 66 55 44 FE FF 33 22 11 at 0x140..0x147.
TEST_F(LanMacsTest, Broadcom16D8ModelKeepsTheChipsByteLayout) {
  AddLanPort(2);
  AddNic(2, 1, Kind::kBroadcom16D8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  auto *f = boot().pcie_fabric->Find(NicAddress(2, 1));
  std::vector<uint8_t> bytes;
  for (uint16_t at = 0x140; at < 0x148; ++at) bytes.push_back(f->Byte(at));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11}));
}

// Which function of each port's bus the second list is read from, by token 3: each function
// n of port p carries the address 02:00:00:00:p:n.
struct FunctionRow {
  uint8_t token3;
  uint8_t f2, f3, f4;
};

class FunctionTableTest : public test::NicBoardTest,
                          public ::testing::WithParamInterface<FunctionRow> {};

TEST_P(FunctionTableTest, SecondListReadsTheFunctionsTheTokenSelects) {
  const FunctionRow &row = GetParam();
  config.tokens[kTokenLanFunctionSelect] = row.token3;
  for (unsigned lan = 1; lan <= 4; ++lan) {
    AddLanPort(lan);
    for (unsigned fn = 0; fn < 4; ++fn)
      AddNic(lan, fn, Kind::kBroadcom165F,
             {0x02, 0, 0, 0, static_cast<uint8_t>(lan), static_cast<uint8_t>(fn)});
  }
  auto lists = Collect();
  EXPECT_EQ(lists.FirstEntry(), (Mac{0x02, 0, 0, 0, 1, 0}));
  ASSERT_EQ(lists.second[kGuard], 3);
  EXPECT_EQ(lists.SecondEntry(0), (Mac{0x02, 0, 0, 0, 2, row.f2}));
  EXPECT_EQ(lists.SecondEntry(1), (Mac{0x02, 0, 0, 0, 3, row.f3}));
  EXPECT_EQ(lists.SecondEntry(2), (Mac{0x02, 0, 0, 0, 4, row.f4}));
  EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + 10));
  EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 19));
}

INSTANTIATE_TEST_SUITE_P(Token3, FunctionTableTest,
                         ::testing::Values(FunctionRow{0, 0, 0, 0}, FunctionRow{1, 0, 0, 0},
                                           FunctionRow{2, 1, 0, 1}, FunctionRow{3, 1, 0, 1},
                                           FunctionRow{4, 1, 2, 3}, FunctionRow{255, 1, 2, 3}));

// Board configurations 5 and 8: what is written, what is left alone, and the closing delay.
struct ConfigRow {
  uint8_t token4;
  uint8_t first_count;
  bool second_written;
  unsigned delays;
};

class BoardConfigTest : public test::NicBoardTest,
                        public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(BoardConfigTest, WritesOnlyWhatTheConfigurationAsksFor) {
  const ConfigRow &row = GetParam();
  config.tokens[kTokenBoardConfig] = row.token4;
  for (unsigned lan = 1; lan <= 4; ++lan) {
    AddLanPort(lan);
    AddNic(lan, lan == 1 ? 0 : lan - 1, Kind::kBroadcom165F,
           {0x02, 0, 0, 0, 0, static_cast<uint8_t>(lan)});
  }
  auto lists = Collect();
  EXPECT_EQ(lists.status, EFI_SUCCESS);
  EXPECT_EQ(lists.first[kGuard + 3], row.first_count);
  EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + 4 + 6 * row.first_count));
  if (row.first_count) {
    EXPECT_EQ(lists.FirstEntry(), (Mac{0x02, 0, 0, 0, 0, 1}));
  }
  if (row.second_written) {
    EXPECT_EQ(lists.second[kGuard], 3);
    EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 19));
  } else {
    EXPECT_TRUE(test::OnlyChanged(lists.second, 0, 0));  // not even the count byte
  }
  EXPECT_EQ(StallsOf("1000 us"), row.delays);
}

INSTANTIATE_TEST_SUITE_P(Token4, BoardConfigTest,
                         ::testing::Values(ConfigRow{8, 0, false, 0}, ConfigRow{5, 1, false, 1},
                                           ConfigRow{0, 1, true, 1}, ConfigRow{7, 1, true, 1},
                                           ConfigRow{12, 1, true, 1}));

// Board configuration 5 reads LAN port 1 also when its token names no port (address 0): device 0
// of the bus FindDeepestPresentBus gives for 00:00.0, here the host bridge on bus 0. Other
// configurations skip such a port.
TEST_F(LanMacsTest, FirstPortOnlyUsesLanPort1EvenWhenItsTokenNamesNoPort) {
  for (uint8_t token4 : {5, 0}) {
    SCOPED_TRACE(int(token4));
    config.tokens[kTokenBoardConfig] = token4;
    config.pcie.functions.clear();
    for (unsigned lan = 1; lan <= 4; ++lan) AddLanPort(lan);
    config.tokens[kTokenLan1RootPort] = 0;  // root complex 0 starts at bus 0
    Reboot();
    auto lists = Collect();
    EXPECT_EQ(lists.status, EFI_SUCCESS);
    EXPECT_EQ(lists.first[kGuard + 3], token4 == 5 ? 1 : 0);
    EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + (token4 == 5 ? 10 : 4)));
    EXPECT_EQ(boot().pcie_fabric->Find(0)->Word(sim::pcie_reg::kCommand) & 0x6,
              token4 == 5 ? 0x6 : 0);
  }
}

// StoreLanMac on its own: the entry goes behind those already counted; a 16D8 at LAN port 2
// adds one to the last octet of the list's first entry (within the collection that is the entry
// just stored); a function that does not answer changes nothing.
TEST_F(LanMacsTest, StoreLanMacAppendsBehindTheCountedEntries) {
  struct Row {
    const char *name;
    UINT8 index;
    bool present;
    uint8_t count_after;
    Mac first_after;
  };
  const Mac first = {0x02, 0, 0, 0, 0, 0x10};
  const Mac stored = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const Row rows[] = {
      {"16D8 at LAN port 2 bumps the first entry", 2, true, 2, {0x02, 0, 0, 0, 0, 0x11}},
      {"16D8 at LAN port 3 leaves it", 3, true, 2, first},
      {"absent function", 2, false, 1, first},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    config.pcie.functions.clear();
    AddLanPort(2);
    if (row.present) AddNic(2, 1, Kind::kBroadcom16D8, stored);
    Reboot();
    std::vector<uint8_t> list = test::Guarded(kGuard + 19 + kGuard);
    list[kGuard] = 1;
    for (size_t i = 0; i < 6; ++i) list[kGuard + 1 + i] = first[i];
    UINT8 result = 0xEE;
    Driver([&] { result = StoreLanMac(row.index, NicAddress(2, 1), &list[kGuard]); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(list[kGuard], row.count_after);
    EXPECT_EQ(Lists::EntryAt(list, kGuard + 1), row.first_after);
    if (row.present) {
      EXPECT_EQ(Lists::EntryAt(list, kGuard + 7), stored);
    }
    EXPECT_TRUE(test::OnlyChanged(list, kGuard, kGuard + 1 + 6 * row.count_after));
  }
}

// The command register takes memory space and bus master by an 8-bit read-modify-write of
// offset 0x04 that keeps the bits already set.
TEST_F(LanMacsTest, CommandRegisterIsSetByteWiseKeepingItsBits) {
  AddLanPort(1);
  auto &f = AddNic(1, 0, Kind::kBroadcom165F, {0x02, 0, 0, 0, 0, 1});
  f.bytes.push_back({sim::pcie_reg::kCommand, {0x01, 0x04}});  // I/O space, interrupt disable
  size_t mark = test::TraceMark(boot().machine);
  Collect();
  const uint64_t command = EcamAddress(NicAddress(1, 0), sim::pcie_reg::kCommand);
  std::vector<std::tuple<std::string, unsigned, uint64_t>> seen;
  for (const test::Access &a : test::AccessesSince(boot().machine, mark, "mmio"))
    if (a.address <= command + 1 && a.address + a.bits / 8 > command)
      seen.emplace_back(a.op, a.bits, a.value);
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, unsigned, uint64_t>>{{"read", 8, 0x01},
                                                                            {"write", 8, 0x07}}));
  EXPECT_EQ(boot().pcie_fabric->Find(NicAddress(1, 0))->Word(sim::pcie_reg::kCommand), 0x0407);
}

// Every hardware access of one collection, counted against its steps. Per LAN port: the
// bus-range lookup (index writes to 0xC0 and 0xC4, the read of 0xC8), the bridge's secondary and
// subordinate bus (the bus below is the subordinate, so nothing is probed), the ID dword and the
// command register's read and write. Then what the chip needs. Each function's ID dword is read
// once; only the second VPD read of configuration 7 reads the ID of the function below LAN port
// 1 first, since nothing need answer there.
struct Accesses {
  unsigned all;
  unsigned config_reads;  // ECAM reads and reads of port 0xCFC
  bool operator==(const Accesses &) const = default;
};
constexpr Accesses operator+(Accesses a, Accesses b) {
  return {a.all + b.all, a.config_reads + b.config_reads};
}
constexpr Accesses operator*(unsigned n, Accesses a) {
  return {n * a.all, n * a.config_reads};
}
void PrintTo(const Accesses &a, std::ostream *os) {
  *os << a.all << " accesses, " << a.config_reads << " configuration reads";
}

constexpr Accesses kPortLookup = {5, 3};
constexpr Accesses kStoreLanMac = {3, 2};
// Capability walk: 0x34, then the VPD capability, each an address out and a data in. Then 64
// dwords, each an address write, one poll (the model completes at once) and the data read.
constexpr Accesses kVpdRead = {2 * 2 + 64 * 3, 2 + 64 * 2};
constexpr Accesses kIdCheck = {1, 1};
constexpr Accesses kBroadcomBytes = {6, 6};
// BAR 0 and BAR 1 for each of the two register ranges, then six byte reads below the BAR.
constexpr Accesses kIntelPort64BitBar = {2 * 2 + 6, 2 * 2};
constexpr Accesses kReceiveAddress32BitBar = {1 + 6, 1};

struct AccessCountRow {
  const char *name;
  uint8_t token4;
  std::vector<std::pair<Kind, bool>> nics;  // LAN ports 1..4: kind, 64-bit BAR
  Accesses expected;
};

const AccessCountRow kAccessCountRows[] = {
    {"one_of_each_kind",  // 251 accesses, 161 configuration reads
     12,
     {{Kind::kVpd, false},
      {Kind::kBroadcom16D8, false},
      {Kind::kIntelPort, true},
      {Kind::kReceiveAddress, false}},
     4 * kPortLookup + 4 * kStoreLanMac + kVpdRead + kBroadcomBytes + kIntelPort64BitBar +
         kReceiveAddress32BitBar},
    // Each port reads its own VPD, then looks up LAN port 1 again, checks that its function
    // answers and reads that function's VPD.
    {"all_from_the_first_vpd",  // 1624 accesses, 1076 configuration reads
     7,
     {{Kind::kVpd, false}, {Kind::kVpd, false}, {Kind::kVpd, false}, {Kind::kVpd, false}},
     4 * (kPortLookup + kStoreLanMac + kVpdRead + kPortLookup + kIdCheck + kVpdRead)},
};

class AccessCountTest : public test::NicBoardTest,
                        public ::testing::WithParamInterface<AccessCountRow> {};

TEST_P(AccessCountTest, CollectionMakesTheAccessesOfItsSteps) {
  const AccessCountRow &row = GetParam();
  config.tokens[kTokenBoardConfig] = row.token4;
  for (unsigned lan = 1; lan <= 4; ++lan) {
    AddLanPort(lan);
    auto [kind, bar64] = row.nics[lan - 1];
    unsigned function = lan == 1 ? 0 : lan - 1;
    auto &f = kind == Kind::kVpd
                  ? AddVpdNic(lan, function, test::VpdImage({{0, test::Keyword("VA", "1")}}))
                  : AddNic(lan, function, kind, {0x02, 0, 0, 0, 0, 1});
    f.bar0_64 = bar64;
  }
  Driver([] {});  // the entry's own accesses are not counted
  size_t mark = test::TraceMark(boot().machine);
  auto lists = Collect();
  ASSERT_EQ(lists.first[kGuard + 3], 1);
  ASSERT_EQ(lists.second[kGuard], 3);

  Accesses seen = {0, 0};
  for (const test::Access &a : test::AccessesSince(boot().machine, mark, "mmio")) {
    ++seen.all;
    seen.config_reads +=
        a.op == "read" && a.address >= kEcamBase && a.address < kEcamBase + (1u << 28);
  }
  for (const test::Access &a : test::AccessesSince(boot().machine, mark, "io")) {
    ++seen.all;
    seen.config_reads += a.op == "in" && a.address == 0xCFC;
  }
  EXPECT_EQ(seen, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Boards, AccessCountTest, ::testing::ValuesIn(kAccessCountRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Missing ports and functions add no entry; the entries of the others close up.
struct AbsentRow {
  const char *name;
  std::vector<unsigned> ports;  // LAN ports with a root port and a token
  std::vector<unsigned> nics;   // LAN ports whose selected function answers
  uint8_t first_count;
  std::vector<uint8_t> second_ports;  // the LAN port of each second-list entry
};

class AbsentTest : public test::NicBoardTest, public ::testing::WithParamInterface<AbsentRow> {};

TEST_P(AbsentTest, SkipsWhatDoesNotAnswer) {
  const AbsentRow &row = GetParam();
  for (unsigned lan : row.ports) AddLanPort(lan);
  for (unsigned lan : row.nics)
    AddNic(lan, lan == 1 ? 0 : lan - 1, Kind::kBroadcom165F,
           {0x02, 0, 0, 0, 0, static_cast<uint8_t>(lan)});
  auto lists = Collect();
  EXPECT_EQ(lists.first[kGuard + 3], row.first_count);
  EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + 4 + 6 * row.first_count));
  ASSERT_EQ(lists.second[kGuard], row.second_ports.size());
  for (size_t n = 0; n < row.second_ports.size(); ++n)
    EXPECT_EQ(lists.SecondEntry(n), (Mac{0x02, 0, 0, 0, 0, row.second_ports[n]}));
  EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 1 + 6 * row.second_ports.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Ports, AbsentTest,
    ::testing::Values(AbsentRow{"no_ports", {}, {}, 0, {}},
                      AbsentRow{"port_3_token_missing", {1, 2, 4}, {1, 2, 4}, 1, {2, 4}},
                      AbsentRow{"port_2_function_absent", {1, 2, 3, 4}, {1, 3, 4}, 1, {3, 4}},
                      AbsentRow{"port_1_function_absent", {1, 2, 3, 4}, {2, 3, 4}, 0, {2, 3, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

// A token whose bus offset reaches past its root complex names bus 0 with device/function 0 of
// the token: the port counts as missing.
TEST_F(LanMacsTest, PortPastItsRootComplexIsSkipped) {
  AddLanPort(2);
  AddNic(2, 1, Kind::kBroadcom165F, {0x02, 0, 0, 0, 0, 2});
  config.tokens[kTokenLan2RootPort] = 1 << 13 | 31 << 8 | 0x00;
  config.pcie.root_complexes[1].last_bus = 0x41;
  auto lists = Collect();
  EXPECT_EQ(lists.second[kGuard], 0);
  EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 1));
}

// A VPD-vendor function without a VPD capability keeps a counted entry of zeros.
TEST_F(LanMacsTest, VpdControllerWithoutCapabilityLeavesZeros) {
  AddLanPort(1);
  AddFunction(1, 0, 0x101515B3);
  auto lists = Collect();
  EXPECT_EQ(lists.first[kGuard + 3], 1);
  EXPECT_EQ(lists.FirstEntry(), (Mac{}));
}

// A BAR-register controller is read only after its memory space is enabled: without that the
// registers would read all ones.
TEST_F(LanMacsTest, BarRegistersAreReadWithMemorySpaceEnabled) {
  AddLanPort(1);
  AddNic(1, 0, Kind::kReceiveAddress, {0x68, 0x05, 0xCA, 0x01, 0x02, 0x03});
  auto lists = Collect();
  EXPECT_EQ(lists.FirstEntry(), (Mac{0x68, 0x05, 0xCA, 0x01, 0x02, 0x03}));
}

}  // namespace
