// The virtual board's machine: buses, the clock and the TSC, firmware memory, and boots that end
// from inside the firmware.
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "hw/hw.h"
#include "policy/driver_entry.h"
#include "sim/boardfile/board_document.h"
#include "sim/boot/boot.h"
#include "sim/machine/firmware_context.h"
#include "support/board_fixture.h"

namespace {

using sim::BootEnd;
using sim::FirmwareContext;
using sim::Machine;

class EndingPort : public sim::PortDevice {
 public:
  uint32_t PortRead(uint16_t, unsigned) override { return 0x12345678; }
  void PortWrite(uint16_t offset, unsigned, uint32_t value) override {
    if (value == 6) FirmwareContext::Active()->End({BootEnd::kReset, "reset requested"});
  }
};

TEST(Machine, UnclaimedPortsReadAllOnesAndClaimedOnesSeeOffsets) {
  Machine m;
  m.MakeCurrent();
  EndingPort port;
  m.ClaimPorts(0x100, 4, &port, "test");
  EXPECT_EQ(hw::IoRead8(0x80), 0xFF);
  EXPECT_EQ(hw::IoRead32(0x84), 0xFFFFFFFFu);
  EXPECT_EQ(hw::IoRead16(0x102), 0x5678);
  EXPECT_EQ(hw::IoRead32(0x104), 0xFFFFFFFFu);
}

// Fixed addresses make every address firmware hands out the same on every run.
TEST(Machine, FirmwareMemorySitsAtFixedSlotsBelow4GiB) {
  auto first = std::make_unique<sim::LowMemory>();
  EXPECT_EQ(first->Base(), sim::LowMemory::kFirstSlot);
  {
    sim::LowMemory second;
    EXPECT_EQ(second.Base(), sim::LowMemory::kFirstSlot + sim::LowMemory::kSlotSize);
  }
  first.reset();
  sim::LowMemory again;
  EXPECT_EQ(again.Base(), sim::LowMemory::kFirstSlot);
  EXPECT_LE(again.Base() + again.Size(), 1ull << 32);
}

// An arena in a slot that an earlier one used starts as a fresh one does: every byte zero, the
// small blocks cleared and the large one (a stack) cleared where its pages were written, whether
// all of it or a few bytes here and there (as a boot uses its stack), edges included.
TEST(Machine, FirmwareMemoryOfAReusedSlotIsZeroAgain) {
  const size_t sizes[] = {100, 1u << 20, 5000, 24};
  for (bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "a few bytes of the large block written" : "every byte written");
    size_t extent = 0;
    {
      sim::LowMemory first;
      for (size_t size : sizes) {
        auto *p = static_cast<uint8_t *>(first.Allocate(size));
        ASSERT_NE(p, nullptr);
        if (sparse && size > 65536)
          for (size_t at : {size_t{0}, size_t{4095}, size_t{4096}, size / 2 + 1, size - 1})
            p[at] = 0xA5;
        else
          std::memset(p, 0xA5, size);
        extent = p + size - reinterpret_cast<uint8_t *>(first.Base());
      }
    }
    sim::LowMemory again;
    ASSERT_EQ(again.Base(), sim::LowMemory::kFirstSlot);
    auto *all = static_cast<uint8_t *>(again.Allocate(extent + 8192));
    ASSERT_NE(all, nullptr);
    size_t dirty = 0;
    for (size_t i = 0; i < extent + 8192; ++i) dirty += all[i] != 0;
    EXPECT_EQ(dirty, 0u);
  }
}

// A claim answers for its addresses below the next claim's base, however often and in whatever
// order they are read: a region inside another takes its addresses, and past its end the bus is
// empty, not the outer region.
TEST(Machine, AClaimInsideAnotherTakesItsAddresses) {
  struct Tagged : sim::MmioDevice {
    uint64_t tag;
    explicit Tagged(uint64_t t) : tag(t) {}
    uint64_t MmioRead(uint64_t offset, unsigned) override { return tag | offset; }
    void MmioWrite(uint64_t, unsigned, uint64_t) override {}
  } outer(0xA000), inner(0xB000);
  Machine m;
  m.MakeCurrent();
  m.ClaimMmio(0xF0001000, 0x100, &outer, "outer");
  m.ClaimMmio(0xF0001080, 0x10, &inner, "inner");
  const std::pair<uint64_t, uint32_t> reads[] = {
      {0xF0001040, 0xA040},     {0xF0001084, 0xB004},     {0xF0001040, 0xA040},
      {0xF0001090, 0xFFFFFFFF}, {0xF0001000, 0xA000},     {0xF000107C, 0xA07C},
      {0xF0001080, 0xB000},     {0xF0001100, 0xFFFFFFFF}, {0xF0000FFC, 0xFFFFFFFF}};
  for (const auto &[address, expected] : reads)
    EXPECT_EQ(hw::MmioRead32(address), expected) << std::hex << address;
}

TEST(Machine, UnclaimedMemoryIsRamAndAnEmptyAddressReadsAllOnes) {
  Machine m;
  m.MakeCurrent();
  auto *ram = static_cast<uint8_t *>(m.Memory().Allocate(8));
  hw::MmioWrite16(reinterpret_cast<uintptr_t>(ram) + 2, 0xBEEF);
  EXPECT_EQ(ram[2], 0xEF);
  EXPECT_EQ(ram[3], 0xBE);
  EXPECT_EQ(hw::MmioRead32(reinterpret_cast<uintptr_t>(ram)), 0xBEEF0000u);
  // A BAR that nothing models: an empty bus, not a crash.
  EXPECT_EQ(hw::MmioRead32(0xF0000000), 0xFFFFFFFFu);
  hw::MmioWrite8(0xF0000000, 1);
  EXPECT_EQ(hw::MmioRead8(0x10), 0xFF);
}

TEST(Machine, TscRunsAtTheCurrentPStateClock) {
  Machine m;
  m.MakeCurrent();
  m.SetPState(0, 120, 8);  // 3 GHz
  uint64_t t0 = hw::ReadTsc();
  m.AdvanceNs(1000000);  // 1 ms
  uint64_t t1 = hw::ReadTsc();
  EXPECT_NEAR(double(t1 - t0), 3000000.0, 200.0);
  m.SetPState(1, 20, 0);  // DID 0 is read as 1: 4 GHz
  EXPECT_EQ(m.CoreHz(), 4000000000ull);
  uint64_t t2 = hw::ReadTsc();
  m.AdvanceNs(1000000);
  EXPECT_NEAR(double(hw::ReadTsc() - t2), 4000000.0, 200.0);
  EXPECT_GE(t2, t1);  // monotonic across the change
}

// The counter is the exact tick count, rounded down, at any rate and over any stretch, the
// stretches too long for a 64-bit product included.
TEST(Machine, TscTicksAreExactAtEveryRateAndStretch) {
  struct Row {
    uint8_t fid, did;
    uint64_t advance_ns;
  } rows[] = {{80, 8, 1000},
              {1, 3, 999999937},
              {255, 1, 400000000000ull},
              {7, 6, 3000000000000ull},
              {255, 63, 123456789012345ull}};
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "fid " << int(r.fid) << " did " << int(r.did) << " +" << r.advance_ns << " ns");
    Machine m;
    m.SetPState(0, r.fid, r.did);
    uint64_t hz = m.CoreHz();
    m.AdvanceNs(r.advance_ns);
    uint64_t tsc = m.ReadTsc();  // the read itself costs 20 ns
    auto ticks = static_cast<unsigned __int128>(r.advance_ns + 20) * hz / 1000000000u;
    EXPECT_EQ(tsc, std::max<uint64_t>(static_cast<uint64_t>(ticks), 1));
  }
}

TEST(Machine, APStateRegisterPresetAtPowerOnSetsTheTscClock) {
  Machine m;
  m.PresetMsr(sim::kMsrPStateDef0, (1u << 8) | 20u);  // P-state 0: 4 GHz
  m.AdvanceNs(1000000);
  EXPECT_EQ(m.ReadTsc(), 4000080u);
}

TEST(Machine, ATraceThatIsOffKeepsNothingButTheCount) {
  Machine m;
  m.MakeCurrent();
  m.GetTrace().Enable(false);
  hw::IoWrite8(0x80, 1);
  hw::WriteMsr(0x10, 2);
  EXPECT_TRUE(m.GetTrace().Events().empty());
  EXPECT_EQ(m.GetTrace().Total(), 2u);
  m.GetTrace().Enable(true);
  hw::IoRead8(0x80);
  ASSERT_EQ(m.GetTrace().Events().size(), 1u);
  EXPECT_EQ(m.GetTrace().Events()[0].Text(), "in8 0x0080 -> 0xFF");
}

TEST(Machine, BusyWaitsOvershootTheirDeadlineByLittle) {
  Machine m;
  m.MakeCurrent();
  m.SetPState(0, 100, 8);                       // 2.5 GHz
  uint64_t target = hw::ReadTsc() + 250000000;  // 100 ms
  unsigned spins = 0;
  while (hw::ReadTsc() <= target) {
    hw::CpuPause();
    ++spins;
  }
  EXPECT_LT(spins, 100000u);
  EXPECT_NEAR(double(m.NowNs()), 100e6, 100e6 / 1000);
}

// A busy wait worked out at once leaves the clock, the step count, the counter and the PAUSE
// run exactly where the loop of reads and PAUSEs does, and a budget ends it at the same step: at
// clocks fast and slow, with PAUSE runs already long or at their cap, targets already passed.
TEST(Machine, ABusyWaitEndsWhereItsLoopOfReadsAndPausesEnds) {
  constexpr BootEnd::Kind kDone = BootEnd::kCompleted, kHang = BootEnd::kHang;
  struct Row {
    const char *name;
    uint64_t tsc_hz;  // 0: the P-state clock below
    uint8_t fid, did;
    uint64_t pauses_before, wait_ticks;
    Machine::Budget budget;
    BootEnd::Kind end;
    bool traced = false;  // a trace that keeps every counter read
  } rows[] = {
      {"100 ms at 2.5 GHz", 0, 100, 8, 0, 250000000, {}, kDone},
      {"one tick", 0, 120, 8, 0, 1, {}, kDone},
      {"already past", 0, 120, 8, 0, 0, {}, kDone},
      {"a long PAUSE run before", 0, 90, 8, 37, 5000000, {}, kDone},
      {"past the PAUSE cap", 1000000000, 0, 0, 0, 60000000000ull, {}, kDone},
      {"starting at the PAUSE cap", 0, 20, 1, 150000, 3000000000ull, {}, kDone},
      {"slowest clock worked out at once", 33333334, 0, 0, 0, 1000000, {}, kDone},
      {"clock slower than read + PAUSE", 33333333, 0, 0, 0, 1000000, {}, kDone},
      {"a clock of 1 Hz", 1, 0, 0, 0, 50, {}, kDone},
      {"steps run out midway", 0, 100, 8, 0, 250000000, {.max_steps = 2000}, kHang},
      {"time runs out midway", 0, 100, 8, 0, 250000000, {.max_ns = 50000000}, kHang},
      {"last step within the budget", 0, 100, 8, 0, 250000000, {.max_steps = 8942}, kDone},
      {"last step past the budget", 0, 100, 8, 0, 250000000, {.max_steps = 8941}, kHang},
      {"last read at the time limit", 0, 100, 8, 0, 250000000, {.max_ns = 100028615}, kDone},
      {"last read past the time limit", 0, 100, 8, 0, 250000000, {.max_ns = 100028614}, kHang},
      {"a traced wait", 0, 100, 8, 0, 2500000, {}, kDone, true},
      {"a wall clock far ahead",
       0,
       100,
       8,
       0,
       250000000,
       {.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)},
       kDone},
      {"a wall clock run out",
       0,
       100,
       8,
       0,
       2500000000000,
       {.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(1))},
       kHang},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Machine loop, at_once;
    BootEnd ends[2];
    uint64_t passed[2] = {};
    for (int i = 0; i < 2; ++i) {
      Machine &m = i ? at_once : loop;
      m.GetTrace().Keep(row.traced ? sim::kAllTraceCategories : 0);
      if (row.tsc_hz)
        m.SetTscHz(row.tsc_hz);
      else
        m.SetPState(0, row.fid, row.did);
      m.AdvanceNs(12345);
      for (uint64_t p = 0; p < row.pauses_before; ++p) m.Pause();
      m.SetBudget(row.budget);
      FirmwareContext context(m.Memory());
      ends[i] = context.Run([&] {
        uint64_t target = m.ReadTsc() + row.wait_ticks;
        if (i)
          passed[i] = m.SpinUntilTscPast(target);
        else
          while ((passed[i] = m.ReadTsc()) <= target) m.Pause();
      });
    }
    EXPECT_EQ(ends[0].kind, row.end);
    EXPECT_EQ(ends[1].kind, ends[0].kind);
    EXPECT_EQ(ends[1].detail, ends[0].detail);
    if (row.end == kDone) {
      EXPECT_EQ(passed[1], passed[0]);
    }
    EXPECT_EQ(at_once.NowNs(), loop.NowNs());
    EXPECT_EQ(at_once.Steps(), loop.Steps());
    EXPECT_EQ(at_once.GetTrace().Total(), loop.GetTrace().Total());
    EXPECT_EQ(at_once.GetTrace().Events().size(), loop.GetTrace().Events().size());
    if (row.traced) {
      EXPECT_GT(loop.GetTrace().Events().size(), 100u);
    }
    // The next PAUSE continues the same run, and the next read follows the same last read.
    loop.SetBudget({});
    at_once.SetBudget({});
    loop.Pause();
    at_once.Pause();
    EXPECT_EQ(at_once.NowNs(), loop.NowNs());
    EXPECT_EQ(at_once.ReadTsc(), loop.ReadTsc());
  }
}

// Firmware that loops on the hardware past the run's wall-clock time ends as a hang, soon after
// the deadline and with the bound in its text; steps within the deadline go on.
TEST(Machine, AWallClockDeadlineEndsALoopOnTheHardware) {
  Machine m;
  m.SetBudget({.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
               .wall_seconds = 7});
  FirmwareContext context(m.Memory());
  uint64_t reads_before_deadline = 0;
  auto start = std::chrono::steady_clock::now();
  BootEnd end = context.Run([&] {
    for (;;) {
      m.ReadTsc();
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(40))
        ++reads_before_deadline;
    }
  });
  EXPECT_EQ(end.kind, BootEnd::kHang);
  EXPECT_EQ(end.detail, "still running after 7 s of wall-clock time");
  EXPECT_GT(reads_before_deadline, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Machine, FirmwareMemoryLiesBelow4GiB) {
  Machine m;
  void *p = m.Memory().Allocate(64);
  ASSERT_NE(p, nullptr);
  EXPECT_LT(reinterpret_cast<uintptr_t>(p), 1ull << 32);
}

TEST(FirmwareContextTest, AResetFromInsideEndsTheBootAndLeavesTheFrames) {
  Machine m;
  m.MakeCurrent();
  EndingPort port;
  m.ClaimPorts(0xCF9, 1, &port, "reset");
  FirmwareContext context(m.Memory());
  bool after_reset = false;
  BootEnd end = context.Run([&] {
    hw::IoWrite8(0xCF9, 6);
    after_reset = true;  // never reached
  });
  EXPECT_EQ(end.kind, BootEnd::kReset);
  EXPECT_EQ(end.detail, "reset requested");
  EXPECT_FALSE(after_reset);
  // The context can run again (the next boot).
  end = context.Run([&] { after_reset = true; });
  EXPECT_EQ(end.kind, BootEnd::kCompleted);
  EXPECT_TRUE(after_reset);
}

// A sweep's boot leaves out the costly sections of the report and nothing else: the rest, virtual
// times included, is the full report's.
TEST(BoardRun, ABootWithoutDetailGivesTheFullReportLessItsCostlySections) {
  sim::BoardConfig config = sim::BoardDocument::Default().Build();
  nlohmann::json full = sim::RunBoard(config, {.trace = false}).report;
  nlohmann::json brief = sim::RunBoard(config, {.trace = false, .detail = false}).report;
  for (auto &boot : full["boots"]) {
    for (const char *section : {"pcie", "bmc_i2c", "token_writes"})
      EXPECT_EQ(boot.erase(section), 1u);
    EXPECT_EQ(boot["pei"].erase("ppis"), 1u);
    EXPECT_EQ(boot["dxe"].erase("protocols"), 1u);
    for (const char *list : {"first_list", "second_list"})
      for (auto &entry : boot["macs"][list]["entries"]) EXPECT_EQ(entry.erase("source"), 1u);
  }
  EXPECT_EQ(brief, full);
}

// Boards run one after the other in one process reuse firmware memory; a run's trace is kept
// only when asked for, and neither changes the report.
TEST(BoardRun, RunsInOneProcessGiveTheSameReportWithOrWithoutTrace) {
  sim::BoardConfig config = sim::BoardDocument::Default().Build();
  sim::RunResult traced = sim::RunBoard(config, {.trace = true});
  sim::RunResult plain = sim::RunBoard(config, {.trace = false});
  sim::RunResult again = sim::RunBoard(config, {.trace = false});
  ASSERT_EQ(traced.traces.size(), 1u);
  EXPECT_GT(traced.traces[0].Events().size(), 100u);
  EXPECT_TRUE(plain.traces.empty());
  EXPECT_EQ(plain.report, traced.report);
  EXPECT_EQ(again.report, traced.report);
}

class BootFlowTest : public test::BoardTest {};

TEST_F(BootFlowTest, EveryBootStartsWithTheDriverGlobalsAsLoaded) {
  auto &first = NewBoot();
  first.Run();
  EXPECT_NE(gBS, nullptr);
  auto &second = NewBoot();
  EXPECT_EQ(gBS, nullptr);  // restored before the driver runs again
  second.Run();
  EXPECT_EQ(gBS, second.dxe->SystemTable()->BootServices);
}

TEST_F(BootFlowTest, TheDefaultFlowCarriesPeiTokensIntoDxe) {
  config.setup.option_byte = 1;
  config.pei_ppi_order = {"stall"};  // no board readout: nothing for the DXE policy to act on
  auto &b = NewBoot();
  EXPECT_EQ(b.Run().kind, BootEnd::kCompleted);
  EXPECT_EQ(b.tokens.Get(501), 0xFFu);
  nlohmann::json report = sim::ReportOfBoot(b);
  EXPECT_EQ(report["dxe"]["entry_status"], "0x0");
  EXPECT_EQ(report["pei"]["board_hook_ppi"]["entry3"]["output"], "3A 1B 01 01");
}

}  // namespace
