// The post-connect policy: NIC presence check with its CMOS retry counter and reset, and the
// Setup questions it suppresses, in call order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "board_guids.h"
#include "pcie/pcie_test_support.h"
#include "policy_board.h"
#include "sim/boot/boot.h"

namespace policy_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Questions suppressed by LAN port 1 when every port holds a non-Intel controller without ROM.
const std::vector<unsigned> kLanCallsAllPresent = {1819, 1821};

// The controller is missing and the counter is 2, so a presence check that ran by mistake would
// show: it would count to 3 and reset. The counter is set once, before the loop, and has to
// survive all five boots.
TEST_F(PolicyTest, OtherBoardConfigsNeverTouchCmosNorReset) {
  RemoveNic(config, kLanBus[0]);
  persistent.cmos[0x58] = 2;
  // These values lie around 12 and 14, the two with which the tests below see the check run.
  for (unsigned token4 : {0u, 5u, 11u, 13u, 15u}) {
    SCOPED_TRACE(token4);
    config.tokens[4] = token4;
    EXPECT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
    EXPECT_EQ(CmosAccesses(), 0u);
    EXPECT_FALSE(ResetRequested());
    EXPECT_EQ(RetryCounter(), 2);
    EXPECT_FALSE(Suppressed().empty());
  }
}

TEST_F(PolicyTest, MissingLan1ControllerCountsAndResets) {
  config.tokens[4] = 12;
  RemoveNic(config, kLanBus[0]);
  sim::BootEnd end = BootToConnectNotify();
  EXPECT_EQ(end.kind, sim::BootEnd::kReset);
  EXPECT_EQ(RetryCounter(), 1);
  EXPECT_EQ(sim::ReportOfBoot(boot())["reset"]["value"], 0x06);
  EXPECT_EQ(sim::ReportOfBoot(boot())["reset"]["port"], "0xCF9");
  // Index 0x58 unchanged (bit 7 clear), the counter read and written back, nothing else.
  EXPECT_EQ(CmosAccesses(), 3u);
  // The check comes before the suppressions, and the reset ends the boot in between, so no
  // question has been suppressed yet.
  EXPECT_TRUE(Suppressed().empty());
}

// The limit is a comparison, not a match on 3: a stray 255 is cleared as well, where counting it
// up in a byte would wrap to 0 and start the retries over.
TEST_F(PolicyTest, CounterAtThreeOrMoreIsClearedAndTheBootGoesOn) {
  config.tokens[4] = 12;
  RemoveNic(config, kLanBus[0]);
  for (uint8_t counter : {3, 4, 255}) {
    SCOPED_TRACE(counter);
    // Set again on each pass, because the boot before it cleared the counter.
    persistent.cmos[0x58] = counter;
    EXPECT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
    EXPECT_EQ(RetryCounter(), 0);
    EXPECT_FALSE(ResetRequested());
    // LAN port 1 empty: 1819 twice, 1820 left standing.
    EXPECT_THAT(Suppressed(), ElementsAre(1819, 1819, 1821));
  }
}

// RunBoard goes on booting after a reset and carries the CMOS along, so the whole retry cycle
// shows in one report. Boots 1 to 3 find 0, 1 and 2, store one more and reset; boot 4 finds 3,
// clears it and completes.
TEST_F(PolicyTest, FourBootsCountZeroOneTwoThreeThenGiveUp) {
  config.tokens[4] = 12;
  RemoveNic(config, kLanBus[0]);
  sim::RunResult run = sim::RunBoard(config);
  const auto &boots = run.report["boots"];
  ASSERT_EQ(boots.size(), 4u);
  const unsigned at_power_on[4] = {0, 1, 2, 3};
  const unsigned at_end[4] = {1, 2, 3, 0};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(boots[i]["end"]["kind"], i < 3 ? "reset" : "completed");
    EXPECT_EQ(boots[i]["cmos"]["retry_counter_at_power_on"], at_power_on[i]);
    EXPECT_EQ(boots[i]["cmos"]["retry_counter"], at_end[i]);
    // The three calls of the completed boot are those of an empty LAN port 1: 1819, 1819 and 1821.
    EXPECT_EQ(boots[i]["setup_control"]["suppressed"].size(), i < 3 ? 0u : 3u);
  }
  EXPECT_EQ(run.report["summary"]["resets"], 3);
  EXPECT_EQ(run.report["summary"]["stopped_at_max_boots"], false);
}

// Starting from 2, the first boot stores 3 and resets, and the second finds 3 and gives up. That
// makes two boots instead of the four that a counter starting at 0 takes.
TEST_F(PolicyTest, CmosPresetFromTheBoardCarriesIntoTheFirstBoot) {
  config.tokens[4] = 12;
  RemoveNic(config, kLanBus[0]);
  config.cmos.bytes[0x58] = 2;
  sim::RunResult run = sim::RunBoard(config);
  ASSERT_EQ(run.report["boots"].size(), 2u);
  EXPECT_EQ(run.report["boots"][0]["cmos"]["retry_counter_at_power_on"], 2);
  EXPECT_EQ(run.report["boots"][1]["end"]["kind"], "completed");
}

// The ports of the presence check, in order: the counter read through index 0x58 (bit 7 of the
// index port clear), then the counter written back and the reset, or the counter cleared.
TEST_F(PolicyTest, PresenceCheckUsesTheCmosAndResetPortsInOrder) {
  using Io = std::tuple<std::string, unsigned, uint64_t, uint64_t>;
  struct Row {
    const char *name;
    bool lan1_present;
    uint8_t counter;
    // Direction, width in bits, port and value of each access.
    std::vector<Io> expected;
  };
  // After a read the index port still selects 0x58, so counting up writes the data port directly.
  // Clearing selects the index anew, even right after the read in the third row. With the
  // controller present the counter is cleared without being read.
  const Row rows[] = {
      {"missing, counter 0: counted and reset",
       false,
       0,
       {{"out", 8, 0x70, 0x58}, {"in", 8, 0x71, 0}, {"out", 8, 0x71, 1}, {"out", 8, 0xCF9, 6}}},
      {"missing, counter 2: counted and reset",
       false,
       2,
       {{"out", 8, 0x70, 0x58}, {"in", 8, 0x71, 2}, {"out", 8, 0x71, 3}, {"out", 8, 0xCF9, 6}}},
      {"missing, counter 3: given up and cleared",
       false,
       3,
       {{"out", 8, 0x70, 0x58}, {"in", 8, 0x71, 3}, {"out", 8, 0x70, 0x58}, {"out", 8, 0x71, 0}}},
      {"present: cleared", true, 2, {{"out", 8, 0x70, 0x58}, {"out", 8, 0x71, 0}}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilt on each pass, because RemoveNic in an earlier row would otherwise leave the port
    // empty for the last one.
    config = PolicyBoard();
    config.tokens[4] = 12;
    if (!row.lan1_present) RemoveNic(config, kLanBus[0]);
    persistent.cmos[0x58] = row.counter;
    BootToConnectNotify();
    std::vector<Io> seen;
    // Takes the port accesses of the whole boot and keeps those to the three ports of the check,
    // so other port traffic cannot upset the comparison.
    for (const test::Access &a : test::AccessesSince(boot().machine, 0, "io"))
      if (a.address == 0x70 || a.address == 0x71 || a.address == 0xCF9)
        seen.emplace_back(a.op, a.bits, a.address, a.value);
    EXPECT_EQ(seen, row.expected);
  }
}

// The presence check looks for a network controller (base class 0x02) below LAN port 1: another
// kind of function there counts as missing, and the lowest network bus below the port is the
// one checked.
TEST_F(PolicyTest, PresenceCheckLooksForANetworkController) {
  struct Row {
    const char *name;
    bool storage_on_secondary;  // LAN port 1's controller replaced by a storage controller
    bool nic_one_bus_deeper;    // the port also spans the next bus, which holds a NIC
    bool reset;
  };
  const Row rows[] = {
      {"storage controller only: missing", true, false, true},
      {"storage controller, NIC one bus deeper: present", true, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    config = PolicyBoard();
    config.tokens[4] = 12;
    // Changes the class code alone. The function still answers on the bus with its old ID, so a
    // check that merely looked for a device there would wrongly find one.
    if (row.storage_on_secondary) NicOn(config, kLanBus[0])->class_code = 0x010802;
    if (row.nic_one_bus_deeper) {
      // The bridge must span the added bus, or the controller placed there would lie outside the
      // port's range.
      for (auto &f : config.pcie.functions)
        if (f.kind == sim::PcieFunctionDescription::Kind::kBridge && f.secondary == kLanBus[0])
          f.subordinate = kLanBus[0] + 1;
      // A copy, not a pointer: push_back may move the vector's elements. The copy carries the
      // storage class set above, so the network class is put back.
      sim::PcieFunctionDescription nic = *NicOn(config, kLanBus[0]);
      nic.bus = kLanBus[0] + 1;
      nic.class_code = 0x020000;
      config.pcie.functions.push_back(nic);
    }
    persistent.cmos[0x58] = 0;
    sim::BootEnd end = BootToConnectNotify();
    EXPECT_EQ(end.kind, row.reset ? sim::BootEnd::kReset : sim::BootEnd::kCompleted);
    EXPECT_EQ(RetryCounter(), row.reset ? 1 : 0);
  }
}

// The pairing depends on the full 32-bit subsystem value 0x0000091F. One changed bit in the upper
// half (0x0001091F) or swapped halves (0x091F0000) make it an ordinary controller, for which LAN
// port 1 alone decides.
TEST_F(PolicyTest, PairedControllerNeedsItsPartnerBelowLanPort3) {
  struct Row {
    unsigned token4;
    uint32_t subsystem;
    bool lan3_present;
    bool reset;
  };
  const Row rows[] = {
      {14, 0x0000091F, false, true},                                  // partner missing: retry
      {12, 0x0000091F, false, true},  {14, 0x0000091F, true, false},  // partner present: cleared
      {14, 0x0001091F, false, false},  // another subsystem: cleared, LAN port 3 not looked at
      {14, 0x091F0000, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.token4 << " " << std::hex << row.subsystem << " " << row.lan3_present);
    config = PolicyBoard();
    config.tokens[4] = row.token4;
    NicOn(config, kLanBus[0])->subsystem = row.subsystem;
    if (!row.lan3_present) RemoveNic(config, kLanBus[2]);
    // Starting at 1 keeps the outcomes apart: 2 means counted, 0 means cleared, and 1 would mean
    // the check did not run.
    persistent.cmos[0x58] = 1;
    sim::BootEnd end = BootToConnectNotify();
    EXPECT_EQ(end.kind, row.reset ? sim::BootEnd::kReset : sim::BootEnd::kCompleted);
    EXPECT_EQ(RetryCounter(), row.reset ? 2 : 0);
  }
}

TEST_F(PolicyTest, BoardOptionsSuppressInTheirOrder) {
  struct Row {
    uint8_t riser;   // token 446
    uint8_t slot;    // token 447
    uint8_t option;  // token 445
    std::vector<unsigned> questions;
  };
  const std::vector<unsigned> riser = {1840, 1842, 1844, 1846, 1848, 1850, 1852};
  auto join = [](std::vector<unsigned> a, const std::vector<unsigned> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Riser 3 or 6 gives the riser run. Slot 6 then adds 1840, slot 5 adds 1783, 1850 and 1852, slot
  // 3 adds nothing, and the other slots here add 1783. An option other than 1 adds 1779 at the
  // end. So {3, 5, 0} gives the seven riser questions, then 1783, 1850, 1852, then 1779.
  const Row rows[] = {
      {0, 3, 1, {}},
      {3, 3, 1, riser},
      {6, 3, 1, riser},
      {6, 6, 1, join(riser, {1840})},  // 1840 twice
      {0, 6, 0, {1840, 1779}},
      {0, 5, 1, {1783, 1850, 1852}},  // without the riser run
      {3, 5, 0, join(riser, {1783, 1850, 1852, 1779})},
      {0, 0, 1, {1783}},
      {7, 7, 2, {1783, 1779}},
      {2, 4, 0, {1783, 1779}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << int(row.riser) << " " << int(row.slot) << " " << int(row.option));
    config.tokens[446] = row.riser;
    config.tokens[447] = row.slot;
    config.tokens[445] = row.option;
    EXPECT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
    // The LAN questions come after the board options, and they are the same in every row because
    // the controllers do not change.
    EXPECT_THAT(Suppressed(), ElementsAreArray(join(row.questions, kLanCallsAllPresent)));
  }
}

// Of 1819, 1820 and 1821, two are suppressed. A ROM on LAN port 1 leaves 1821; without one, the
// listed Intel devices leave 1819 and anything else, an empty port included, leaves 1820. Empty
// ports add their own question in port order: 1819, 1823, 1825, 1827.
TEST_F(PolicyTest, LanPortsAndTheLan1RomRuleLeaveExactlyOneRomQuestion) {
  struct Row {
    const char *what;
    bool lan_present[4];
    uint32_t lan1_id;
    uint32_t lan1_rom;
    std::vector<unsigned> questions;
    unsigned standing;
  };
  // The ID holds the device in its upper half and the vendor in its lower: 0x15218086 is device
  // 0x1521 of vendor 0x8086. A ROM register of 0 or all ones counts as no ROM, while 0xFE000000
  // counts as one even with bit 0 clear.
  const Row rows[] = {
      {"Intel 1521, no ROM", {true, true, true, true}, 0x15218086, 0, {1820, 1821}, 1819},
      {"Intel 10FB, no ROM", {true, true, true, true}, 0x10FB8086, 0, {1820, 1821}, 1819},
      {"Intel 1533, ROM reads all ones",
       {true, true, true, true},
       0x15338086,
       0xFFFFFFFF,
       {1820, 1821},
       1819},
      {"Intel 1521 with a ROM",
       {true, true, true, true},
       0x15218086,
       0xFE000001,
       {1819, 1820},
       1821},
      {"other, with a ROM", {true, true, true, true}, kOtherNicId, 0xFE000000, {1819, 1820}, 1821},
      {"other, no ROM", {true, true, true, true}, kOtherNicId, 0, {1819, 1821}, 1820},
      {"Intel vendor, other device", {true, true, true, true}, 0x15728086, 0, {1819, 1821}, 1820},
      {"LAN port 1 empty", {false, true, true, true}, 0, 0, {1819, 1819, 1821}, 1820},
      {"ports 2 and 4 empty",
       {true, false, true, false},
       kOtherNicId,
       0,
       {1819, 1821, 1823, 1827},
       1820},
      {"all empty", {false, false, false, false}, 0, 0, {1819, 1819, 1821, 1823, 1825, 1827}, 1820},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    config = PolicyBoard();
    config.tokens[447] = 3;
    for (int port = 0; port < 4; ++port)
      if (!row.lan_present[port]) RemoveNic(config, kLanBus[port]);
    // With port 1 empty there is no description to change, so the zero ID and ROM of those rows go
    // unused.
    if (auto *lan1 = NicOn(config, kLanBus[0])) {
      lan1->id = row.lan1_id;
      lan1->rom = row.lan1_rom;
    }
    EXPECT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
    std::vector<unsigned> calls = Suppressed();
    EXPECT_THAT(calls, ElementsAreArray(row.questions));
    // Zero means that no unsuppressed question has been found yet. A second one fails inside the
    // loop, and none at all leaves 0, which fails the last check. A question suppressed twice
    // counts once.
    unsigned standing = 0;
    for (unsigned q : {1819u, 1820u, 1821u})
      if (std::find(calls.begin(), calls.end(), q) == calls.end()) {
        EXPECT_EQ(standing, 0u) << "two ROM questions left standing";
        standing = q;
      }
    EXPECT_EQ(standing, row.standing);
  }
}

// The board is set up so that any part of the policy would leave a mark: token 4 and the missing
// controller would cause a count and a reset, and slot 5 would suppress questions.
TEST_F(PolicyTest, WithoutTheSetupControlServiceNothingHappens) {
  config.tokens[4] = 12;
  config.tokens[447] = 5;
  RemoveNic(config, kLanBus[0]);
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "installed but not found" : "not installed");
    config.services.setup_control = hidden;
    config.faults.hidden.clear();
    if (hidden) config.faults.hidden.insert(gSetupControlProtocolGuid);
    uint64_t mmio_before_notify = 0;
    // The count is taken between driver entry and the notification, so accesses made while the
    // driver starts are not held against the policy.
    EXPECT_EQ(
        BootToConnectNotify(1, [&] { mmio_before_notify = boot().machine.mmio_accesses; }).kind,
        sim::BootEnd::kCompleted);
    EXPECT_EQ(CmosAccesses(), 0u);
    EXPECT_FALSE(ResetRequested());
    EXPECT_EQ(RetryCounter(), 0);
    EXPECT_TRUE(Suppressed().empty());
    EXPECT_EQ(boot().machine.mmio_accesses, mmio_before_notify) << "configuration space was read";
  }
}

}  // namespace
}  // namespace policy_test
