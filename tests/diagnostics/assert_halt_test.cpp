// AssertHalt on the virtual board: the marker and code, the frames of one pass, the frame period
// taken from the current P-state before every frame, and the probe that lets it return.
#include "diagnostics/assert_halt.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "sim/boardfile/board_file.h"
#include "sim/devices/halt_probe_leaf.h"
#include "sim/devices/post_code_display.h"
#include "sim/report/report_text.h"
#include "support/board_fixture.h"

namespace {

using sim::BootEnd;
using sim::HaltProbeAnswer;

constexpr uint64_t kFramePeriodNs = 2'500'000'000;
// A spin on PAUSE overshoots its deadline by at most one pause step of the virtual clock.
constexpr uint64_t kOvershootNs = 1'000'000;

std::string Out16(uint16_t port, uint32_t v) {
  return fmt::format("out16 0x{:04X} <- 0x{:04X}", port, v);
}
std::string Out32(uint16_t port, uint32_t v) {
  return fmt::format("out32 0x{:04X} <- 0x{:08X}", port, v);
}

class AssertHaltTest : public test::BoardTest {
 protected:
  std::vector<sim::TraceEvent> PortWrites() { return boot().machine.GetTrace().Category("io"); }

  // Times between the frames on port 0x80: the seventh write starts the second pass.
  std::vector<uint64_t> FramePeriods() {
    auto writes = PortWrites();
    std::vector<uint64_t> periods;
    for (size_t i = 3; i < writes.size(); ++i) periods.push_back(writes[i].ns - writes[i - 1].ns);
    return periods;
  }

  BootEnd HaltWith(uint32_t code) {
    return Firmware([&] {
      AssertHalt(code);
      ADD_FAILURE() << "AssertHalt returned with a probe that yields 0";
    });
  }
};

struct FrameCase {
  uint32_t code;
  std::array<uint32_t, 6> frames;
};

TEST_F(AssertHaltTest, ShowsMarkerCodeAndOnePassOfFrames) {
  const FrameCase cases[] = {
      {0x10133, {0x330000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0001, 0xAD000101, 0x00010133}},
      {0x00000000, {0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000}},
  };
  config.halt_probe = HaltProbeAnswer::kHalt;
  for (const auto &c : cases) {
    SCOPED_TRACE(fmt::format("code 0x{:X}", c.code));
    NewBoot();
    BootEnd end = HaltWith(c.code);
    EXPECT_EQ(end.kind, BootEnd::kHalt);
    EXPECT_EQ(end.detail, fmt::format("AssertHalt 0x{:08X}", c.code));

    std::vector<std::string> expected = {Out16(0xE0, 0xDEAD), Out32(0x80, c.code)};
    for (uint32_t frame : c.frames) expected.push_back(Out32(0x80, frame));
    expected.push_back(Out32(0x80, c.frames[0]));  // the second pass starts as the first did
    auto writes = PortWrites();
    std::vector<std::string> seen;
    for (const auto &w : writes) seen.push_back(w.Text());
    EXPECT_EQ(seen, expected);

    // The first frame follows the code at once; the wait comes after each frame.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_LT(writes[2].ns - writes[1].ns, 10'000u);

    const auto &halts = boot().post_codes->Halts();
    ASSERT_EQ(halts.size(), 1u);
    EXPECT_EQ(halts[0].code, c.code);
    EXPECT_EQ(halts[0].outcome, sim::PostCodeDisplay::Halt::kStopped);
    EXPECT_TRUE(halts[0].pass_repeats);
  }
}

TEST_F(AssertHaltTest, ReturningProbeGivesExactlyTwoPortWrites) {
  config.halt_probe = HaltProbeAnswer::kContinue;
  BOOLEAN result = TRUE;
  BootEnd end = Firmware([&] { result = AssertHalt(0x70268); });
  EXPECT_EQ(end.kind, BootEnd::kCompleted);
  EXPECT_EQ(result, FALSE);
  auto writes = PortWrites();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].Text(), Out16(0xE0, 0xDEAD));
  EXPECT_EQ(writes[1].Text(), Out32(0x80, 0x70268));
  // The probe: CPUID leaf 0xBACCD00B, EBX 2, SI 0 beforehand.
  const auto &probes = boot().halt_probe->Probes();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].si_before, 0);
  auto cpuid = boot().machine.GetTrace().Category("cpu");
  ASSERT_EQ(cpuid.size(), 1u);
  EXPECT_EQ(cpuid[0].Text(), "cpuid eax=0xBACCD00B ebx=0x2");
  EXPECT_EQ(boot().post_codes->Halts().at(0).outcome, sim::PostCodeDisplay::Halt::kReturned);
}

// The time-stamp counter runs at the current P-state's clock, so a period computed from the right
// P-state definition lasts 2.5 s of virtual time whatever the clock; a wrong FID, DID or P-state
// number shows as a longer or shorter period.
TEST_F(AssertHaltTest, FramePeriodComesFromTheCurrentPState) {
  struct Row {
    const char *name;
    unsigned pstate;
    uint64_t definition;
    uint64_t min_ns, max_ns;
  };
  const Row rows[] = {
      {"P0, FID 80 DID 8 (2 GHz)", 0, (8u << 8) | 80, kFramePeriodNs,
       kFramePeriodNs + kOvershootNs},
      {"P3 at 1 GHz while P0 runs at 2 GHz", 3, (8u << 8) | 40, kFramePeriodNs,
       kFramePeriodNs + kOvershootNs},
      {"DID 0 taken as 1", 0, (0u << 8) | 10, kFramePeriodNs, kFramePeriodNs + kOvershootNs},
      {"bits above the DID ignored", 0, (1ull << 63) | (0xFFull << 14) | (8u << 8) | 80,
       kFramePeriodNs, kFramePeriodNs + kOvershootNs},
      {"FID 0: no wait beyond the counter moving", 0, (8u << 8) | 0, 0, 10'000},
  };
  config.halt_probe = HaltProbeAnswer::kHalt;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    config.cpu.pstate = row.pstate;
    config.cpu.msrs = {{sim::kMsrPStateDef0 + row.pstate, row.definition}};
    NewBoot();
    EXPECT_EQ(HaltWith(0x10133).kind, BootEnd::kHalt);
    auto periods = FramePeriods();
    ASSERT_EQ(periods.size(), 6u);
    for (uint64_t ns : periods) {
      EXPECT_GE(ns, row.min_ns);
      EXPECT_LE(ns, row.max_ns);
    }
  }
}

TEST_F(AssertHaltTest, PStateChangeDuringTheHaltChangesTheFollowingPeriods) {
  config.halt_probe = HaltProbeAnswer::kHalt;
  config.cpu = {};  // P0 at 2 GHz
  NewBoot();
  // The P-state drops to 1 GHz right after the second frame is shown.
  boot().post_codes->listeners.push_back([&](const sim::PostCodeDisplay::Write &) {
    if (boot().post_codes->Writes().size() == 3) boot().machine.SetPState(1, 40, 8);
  });
  EXPECT_EQ(HaltWith(0x10133).kind, BootEnd::kHalt);
  auto periods = FramePeriods();
  ASSERT_EQ(periods.size(), 6u);
  // In ticks of the counter at the clock in force: 2.5 s at 2 GHz, then 2.5 s at 1 GHz. A period
  // computed once before the first frame would hold frames 2 to 6 for 5 s.
  const uint64_t ghz[] = {2, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE(fmt::format("frame {}", i + 1));
    uint64_t ticks = periods[i] * ghz[i];
    EXPECT_GE(ticks, kFramePeriodNs * ghz[i]);
    EXPECT_LE(ticks, (kFramePeriodNs + kOvershootNs) * ghz[i]);
  }
}

TEST(AssertHaltBoard, HaltingBoardStopsAfterOnePassAndReportsIt) {
  sim::BoardConfig config = sim::ParseBoardText(R"(
[faults]
refuse_install = ["heap-buffer-list"]
[halt]
probe = "halt"
)",
                                                "halting.toml");
  auto result = sim::RunBoard(config);
  ASSERT_EQ(result.report["boots"].size(), 1u);
  const auto &boot = result.report["boots"][0];
  EXPECT_EQ(boot["end"]["kind"], "halt");
  ASSERT_EQ(boot["halts"].size(), 1u);
  const auto &halt = boot["halts"][0];
  EXPECT_EQ(halt["code"], "0x70268");
  EXPECT_EQ(halt["outcome"], "stopped");
  EXPECT_EQ(halt["frames"], nlohmann::json({"0x680000DE", "0x0000DEAD", "0x00DEAD00", "0xDEAD0007",
                                            "0xAD000702", "0x00070268"}));
  ASSERT_EQ(halt["frame_periods_ns"].size(), 6u);
  std::string text = sim::RenderReport(result.report);
  EXPECT_NE(text.find("halt 0x70268 (459368): halt loop, board stopped after one pass"),
            std::string::npos);
  EXPECT_NE(text.find("frame 6  0x00070268  shows 68  held 2.500 s"), std::string::npos);
  EXPECT_NE(text.find("68 DE AD 00 07 02 68 DE"), std::string::npos);
}

}  // namespace
