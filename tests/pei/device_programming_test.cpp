// Register programming through the BMC: the ten rows as the BMC receives them, the waits after
// each in time-stamp-counter ticks, the P-state clock they are computed from, and rows sent
// again to a BMC that is not ready yet.
#include <gtest/gtest.h>

#include "board_guids.h"
#include "pei/pei_board_test.h"

namespace {

using test::PeiBoardTest;

struct Row {
  uint8_t device, reg, value;
};
const std::vector<Row> kRows = {{0x60, 0x74, 0x8D}, {0x60, 0x68, 0x5C}, {0x60, 0x6D, 0x80},
                                {0x60, 0x6B, 0x4A}, {0x60, 0x40, 0x97}, {0x80, 0x74, 0x8D},
                                {0x80, 0x68, 0x5C}, {0x80, 0x6B, 0x4A}, {0x80, 0x6D, 0x80},
                                {0x80, 0x40, 0x97}};

class DeviceProgrammingTest : public PeiBoardTest {
 protected:
  EFI_STATUS Program() {
    Install({"ipmi-transport"});
    return Run(&DeviceProgrammingCallback);
  }
  // The register writes a device on private bus 0 received, as rows.
  std::vector<std::pair<uint8_t, uint8_t>> WritesTo(const sim::RegisterFileDevice &device) {
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto &w : device.Writes()) out.emplace_back(w.reg, w.value);
    return out;
  }
};

TEST_F(DeviceProgrammingTest, SendsTheTenRowsByteForByte) {
  EXPECT_EQ(Program(), EFI_SUCCESS);
  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const auto &x = exchanges[i];
    EXPECT_EQ(x.netfn, 0x06);
    EXPECT_EQ(x.lun, 0x00);
    EXPECT_EQ(x.command, 0x52);
    EXPECT_EQ(x.request,
              (std::vector<uint8_t>{0x01, kRows[i].device, 0x00, kRows[i].reg, kRows[i].value}));
    EXPECT_EQ(x.capacity, 10u);
    EXPECT_EQ(x.status, EFI_SUCCESS);
  }
  // Both devices hold the same values; 0x6D and 0x6B arrive in opposite orders.
  using W = std::vector<std::pair<uint8_t, uint8_t>>;
  EXPECT_EQ(WritesTo(platform().device_60),
            (W{{0x74, 0x8D}, {0x68, 0x5C}, {0x6D, 0x80}, {0x6B, 0x4A}, {0x40, 0x97}}));
  EXPECT_EQ(WritesTo(platform().device_80),
            (W{{0x74, 0x8D}, {0x68, 0x5C}, {0x6B, 0x4A}, {0x6D, 0x80}, {0x40, 0x97}}));
  EXPECT_EQ(AllStalls(), 0u);  // busy waits, not the Stall PPI
}

// The P-state, its definition MSR value, and the clock and wait that follow from it.
struct ClockRow {
  const char *name;
  unsigned pstate;
  uint64_t definition;  // MSR 0xC0010064 + pstate
  uint64_t tsc_hz;      // 0: the TSC runs at the P-state clock
  uint64_t hz;
  uint64_t wait_ticks;
};

class WaitPerRow : public DeviceProgrammingTest, public ::testing::WithParamInterface<ClockRow> {
 protected:
  void SetUp() override {
    const ClockRow &row = GetParam();
    sim::Machine &m = boot().machine;
    // P-state 0 stays at its 2 GHz default, so reading the wrong definition shows.
    m.WriteMsr(sim::kMsrPStateDef0 + row.pstate, row.definition);
    m.WriteMsr(sim::kMsrPStateStatus, row.pstate);
    m.SetTscHz(row.tsc_hz);
  }
  uint64_t Ticks(uint64_t ns) {
    uint64_t hz = GetParam().tsc_hz ? GetParam().tsc_hz : boot().machine.CoreHz();
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / 1000000000u);
  }
};

TEST_P(WaitPerRow, CoreFrequencyComesFromTheCurrentPState) {
  UINT64 hz = 0;
  Firmware([&] { hz = GetCurrentCoreFrequency(); });
  EXPECT_EQ(hz, GetParam().hz);
}

TEST_P(WaitPerRow, EachRowIsFollowedByItsWaitInTscTicks) {
  const uint64_t expected = GetParam().wait_ticks;
  EXPECT_EQ(Program(), EFI_SUCCESS);
  uint64_t end = boot().machine.NowNs();
  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), 10u);
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE("after row " + std::to_string(i + 1));
    uint64_t next = i + 1 < exchanges.size() ? exchanges[i + 1].start_ns : end;
    uint64_t waited = Ticks(next - exchanges[i].end_ns);
    // At least the wait; past it by no more than the spin loop's last step.
    EXPECT_GE(waited, expected);
    EXPECT_LE(waited, expected + expected / 50 + 10000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WaitPerRow,
    ::testing::Values(
        ClockRow{"Fid120Did8", 2, (8u << 8) | 120, 0, 3000000000ull, 300000000ull},
        ClockRow{"Fid90Did8", 0, (8u << 8) | 90, 0, 2250000000ull, 225000000ull},
        // Only bits 13..8 are the divisor: the bits above are not part of it.
        ClockRow{"Fid90Did8HighBitsSet", 1, 0xFFFF'FFFF'FFFF'C000ull | (8u << 8) | 90, 0,
                 2250000000ull, 225000000ull},
        ClockRow{"Did0ReadAsOne", 7, 20, 0, 4000000000ull, 400000000ull},
        // No clock at all: no wait; the invariant TSC keeps counting, so the spin ends at once.
        ClockRow{"Fid0", 3, 8u << 8, 2000000000ull, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceProgrammingTest, DelayReturnsOnlyOnceTheCounterHasPassedTheTarget) {
  for (UINT64 ticks : {0ull, 1ull, 1000ull, 2000000ull}) {
    SCOPED_TRACE(ticks);
    UINT64 before = 0, after = 0;
    Firmware([&] {
      before = boot().machine.ReadTsc();
      DelayTscTicks(ticks);
      after = boot().machine.ReadTsc();
    });
    EXPECT_GT(after, before + ticks);
  }
}

// The clock is read anew for every row: a P-state change during the table changes the waits of
// the rows after it. The TSC runs at a fixed 2 GHz here, so a wait computed from the new 3 GHz
// clock lasts 150 ms instead of 100 ms.
TEST_F(DeviceProgrammingTest, APStateChangeDuringTheTableChangesTheNextWaits) {
  sim::Machine &m = boot().machine;
  m.SetTscHz(2000000000ull);
  m.WriteMsr(sim::kMsrPStateDef0 + 1, (8u << 8) | 120);  // P-state 1: 3 GHz
  platform().ipmi.after_exchange = [&](const sim::IpmiTransport::Exchange &x) {
    if (x.number == 3) m.WriteMsr(sim::kMsrPStateStatus, 1);
  };
  EXPECT_EQ(Program(), EFI_SUCCESS);
  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), 10u);
  for (size_t i = 0; i + 1 < exchanges.size(); ++i) {
    SCOPED_TRACE("after row " + std::to_string(i + 1));
    uint64_t waited_ns = exchanges[i + 1].start_ns - exchanges[i].end_ns;
    uint64_t expected_ns = i < 2 ? 100000000 : 150000000;
    EXPECT_GE(waited_ns, expected_ns);
    EXPECT_LE(waited_ns, expected_ns + expected_ns / 50);
  }
}

// A row whose request fails is sent again after its wait, from one budget of ten resends for the
// whole table; a row that fails once the budget is spent ends the table with its status.
struct FailRow {
  const char *name;
  std::set<unsigned> failing;       // transport requests that fail, counted from 1
  std::vector<unsigned> rows_sent;  // the row each request carried
  EFI_STATUS returned;
};

class FailingRow : public DeviceProgrammingTest, public ::testing::WithParamInterface<FailRow> {};

TEST_P(FailingRow, FailedRowsAreSentAgainWithinTheBudget) {
  config.bmc.fail_requests = GetParam().failing;
  config.bmc.size_counts_completion_code = true;
  EXPECT_EQ(Program(), GetParam().returned);
  const auto &exchanges = platform().ipmi.Exchanges();
  std::vector<unsigned> rows_sent;
  for (const auto &x : exchanges) {
    SCOPED_TRACE(x.number);
    EXPECT_EQ(x.capacity, 10u);
    EXPECT_EQ(x.status, GetParam().failing.count(x.number) ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    for (unsigned r = 0; r < kRows.size(); ++r)
      if (x.request ==
          std::vector<uint8_t>{0x01, kRows[r].device, 0x00, kRows[r].reg, kRows[r].value})
        rows_sent.push_back(r + 1);
  }
  EXPECT_EQ(rows_sent, GetParam().rows_sent);
  // Every request, resends included, is followed by its 100 ms wait.
  for (size_t i = 0; i + 1 < exchanges.size(); ++i)
    EXPECT_GE(exchanges[i + 1].start_ns - exchanges[i].end_ns, 100000000u)
        << "after request " << i + 1;
}

const std::set<unsigned> kFirstEleven = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
INSTANTIATE_TEST_SUITE_P(
    Rows, FailingRow,
    ::testing::Values(FailRow{"Row3", {3}, {1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10}, EFI_SUCCESS},
                      FailRow{"Row10", {10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}, EFI_SUCCESS},
                      FailRow{"Row3TwiceAndRow10",
                              {3, 4, 12},
                              {1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 10},
                              EFI_SUCCESS},
                      // Ten resends in all, not ten per row: the eleventh failure ends the table.
                      FailRow{"BudgetSpreadOverRows",
                              {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12},
                              {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2},
                              EFI_DEVICE_ERROR},
                      FailRow{"BudgetSpentOnRow1",
                              kFirstEleven,
                              {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                              EFI_DEVICE_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// A BMC that comes up late: after three requests, or 250 ms after power-on. Row 1 is sent until
// the BMC answers, and then every row reaches both devices.
TEST_F(DeviceProgrammingTest, ABmcThatComesUpLateGetsEveryRow) {
  struct Late {
    const char *name;
    unsigned ready_after;
    uint64_t ready_after_ms;
  };
  for (const Late &late : {Late{"after_three_requests", 3, 0}, Late{"after_250_ms", 0, 250}}) {
    SCOPED_TRACE(late.name);
    config.bmc.ready_after = late.ready_after;
    config.bmc.ready_after_ms = late.ready_after_ms;
    NewBoot();
    EXPECT_EQ(Program(), EFI_SUCCESS);
    const auto &exchanges = platform().ipmi.Exchanges();
    ASSERT_EQ(exchanges.size(), 13u);
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(exchanges[i].status, EFI_NOT_READY);
      EXPECT_EQ(exchanges[i].request, exchanges[3].request);  // row 1 each time
    }
    if (late.ready_after_ms) {
      EXPECT_LT(exchanges[2].end_ns, 250000000u);
      EXPECT_GE(exchanges[3].end_ns, 250000000u);
    }
    using W = std::vector<std::pair<uint8_t, uint8_t>>;
    EXPECT_EQ(WritesTo(platform().device_60),
              (W{{0x74, 0x8D}, {0x68, 0x5C}, {0x6D, 0x80}, {0x6B, 0x4A}, {0x40, 0x97}}));
    EXPECT_EQ(WritesTo(platform().device_80),
              (W{{0x74, 0x8D}, {0x68, 0x5C}, {0x6B, 0x4A}, {0x6D, 0x80}, {0x40, 0x97}}));
  }
}

// A BMC that never comes up: row 1 and its ten resends, then the table ends, about 1.1 s in all.
TEST_F(DeviceProgrammingTest, ABmcThatNeverComesUpEndsTheTableWhenTheBudgetIsSpent) {
  config.bmc.never_ready = true;
  NewBoot();
  Install({"ipmi-transport"});
  uint64_t start = boot().machine.NowNs();
  EXPECT_EQ(Run(&DeviceProgrammingCallback), EFI_NOT_READY);
  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), 11u);
  for (const auto &x : exchanges)
    EXPECT_EQ(x.request, (std::vector<uint8_t>{0x01, 0x60, 0x00, 0x74, 0x8D}));
  EXPECT_TRUE(platform().device_60.Writes().empty());
  EXPECT_TRUE(platform().device_80.Writes().empty());
  uint64_t took = boot().machine.NowNs() - start;
  EXPECT_GE(took, 1100000000u);
  EXPECT_LT(took, 1120000000u);
}

// A BMC whose first answer is empty: later rows still announce the full room, so a transport
// that counts the completion code can deliver each of their answers.
TEST_F(DeviceProgrammingTest, AnEmptyFirstAnswerDoesNotShrinkTheRoomOfLaterRows) {
  config.bmc.ready_after = 1;
  config.bmc.empty_while_not_ready = true;
  config.bmc.size_counts_completion_code = true;
  EXPECT_EQ(Program(), EFI_SUCCESS);
  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), 10u);
  EXPECT_EQ(exchanges[0].size, 0u);
  for (size_t i = 1; i < exchanges.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(exchanges[i].capacity, 10u);
    EXPECT_EQ(exchanges[i].status, EFI_SUCCESS);
    EXPECT_EQ(exchanges[i].response, std::vector<uint8_t>{0x00});  // completion code only
  }
  EXPECT_EQ(platform().device_60.Writes().size(), 4u);  // row 1 went unanswered
  EXPECT_EQ(platform().device_80.Writes().size(), 5u);
}

TEST_F(DeviceProgrammingTest, WithoutTheTransportNothingIsSentAndNoTimePasses) {
  uint64_t start = boot().machine.NowNs();
  EXPECT_EQ(Run(&DeviceProgrammingCallback), EFI_NOT_FOUND);
  EXPECT_TRUE(platform().ipmi.Exchanges().empty());
  EXPECT_LT(boot().machine.NowNs() - start, 1000000u);
}

}  // namespace
