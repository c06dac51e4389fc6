// The boot's trace: which categories it keeps, the fields of each hardware access, its cap, and
// the spans a boot's end cuts short.
#include "sim/machine/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/machine/machine.h"

namespace {

using sim::TraceBit;
using sim::TraceCategory;

class AnsweringPort : public sim::PortDevice {
 public:
  uint32_t PortRead(uint16_t, unsigned) override { return 0x5A; }
  void PortWrite(uint16_t, unsigned, uint32_t) override {}
};

class AnsweringRegion : public sim::MmioDevice {
 public:
  // The answer depends on the offset, so it shows what the device was handed: a read at 0xF0000010
  // in a region claimed at 0xF0000000 gives 0x1000 + 0x10 = 0x1010.
  uint64_t MmioRead(uint64_t offset, unsigned) override { return 0x1000 + offset; }
  void MmioWrite(uint64_t, unsigned, uint64_t) override {}
};

// One access of every kind, each as the trace's line for it.
struct Access {
  TraceCategory category;
  // Only the start of the event's text has to match, which lets the rdtsc and cpuid lines leave
  // out what follows.
  const char *text;
  const char *device;  // "" for none
};
// The entries stand in the order of the calls in TouchEverything, because the test pairs them with
// events by index. A new access needs a line in both places.
const Access kAccesses[] = {
    {TraceCategory::kIo, "out8 0x0080 <- 0x12", "post codes"},
    {TraceCategory::kIo, "in16 0x0070 -> 0xFFFF", ""},
    {TraceCategory::kMmio, "read32 0xF0000010 -> 0x1010", "test region"},
    {TraceCategory::kMmio, "write8 0xF1000000: nothing there", ""},
    {TraceCategory::kMsr, "wrmsr 0xC0010064 <- 0x850", ""},
    {TraceCategory::kMsr, "rdmsr 0xC0010064 -> 0x850", ""},
    {TraceCategory::kTsc, "rdtsc -> 0x", ""},
    {TraceCategory::kCpu, "cpuid eax=0xBACCD00B ebx=0x2", ""},
};

void TouchEverything() {
  hw::IoWrite8(0x80, 0x12);
  // Nothing claims port 0x70 in the test, so the read gives all ones and its event names no
  // device.
  hw::IoRead16(0x70);
  hw::MmioRead32(0xF0000010);
  hw::MmioWrite8(0xF1000000, 1);
  // The write has to come before the read, whose expected line shows the value written here.
  hw::WriteMsr(0xC0010064, 0x850);
  hw::ReadMsr(0xC0010064);
  hw::ReadTsc();
  hw::CpuidReadSi(0xBACCD00B, 2, 0);
}

TEST(Trace, KeepsOnlyTheCategoriesAskedForWithEachAccessAsRecorded) {
  struct Row {
    const char *name;
    sim::TraceCategories keep;
  };
  const Row rows[] = {
      {"all", sim::kAllTraceCategories},
      {"default: all but the counter", sim::kDefaultTraceCategories},
      {"ports and the counter", TraceBit(TraceCategory::kIo) | TraceBit(TraceCategory::kTsc)},
      {"MSRs", TraceBit(TraceCategory::kMsr)},
      {"none", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh machine for each row keeps the total at this row's eight accesses.
    sim::Machine m;
    m.MakeCurrent();
    AnsweringPort port;
    AnsweringRegion region;
    m.ClaimPorts(0x80, 1, &port, "post codes");
    m.ClaimMmio(0xF0000000, 0x100, &region, "test region");
    m.GetTrace().Keep(row.keep);
    TouchEverything();

    const sim::Trace &trace = m.GetTrace();
    std::vector<const Access *> expected;
    for (const Access &a : kAccesses)
      if (row.keep & TraceBit(a.category)) expected.push_back(&a);
    ASSERT_EQ(trace.Events().size(), expected.size());
    // The total counts accesses of the categories that are not kept too, so it is the same in
    // every row, even the one that keeps nothing.
    EXPECT_EQ(trace.Total(), std::size(kAccesses));
    for (size_t i = 0; i < expected.size(); ++i) {
      const sim::TraceEvent &e = trace.Events()[i];
      SCOPED_TRACE(expected[i]->text);
      EXPECT_EQ(e.category, expected[i]->category);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.Text().rfind(expected[i]->text, 0), 0u) << e.Text();
      EXPECT_EQ(trace.DeviceName(e.device), expected[i]->device);
      EXPECT_FALSE(e.IsSpan());
    }
  }
}

TEST(Trace, PastTheCapOnlyTheCountGrows) {
  sim::Trace trace;
  size_t early = trace.Open(0, TraceCategory::kPhase, "early");
  // The loop adds kCap + 1 events after the span, kCap + 2 in all. The span and the events at 1 to
  // kCap - 1 fill the trace, and the last two are only counted.
  for (uint64_t ns = 1; ns < sim::Trace::kCap + 2; ++ns) trace.Add(ns, TraceCategory::kIo, "");
  ASSERT_EQ(trace.Events().size(), sim::Trace::kCap);
  EXPECT_EQ(trace.Total(), sim::Trace::kCap + 2);
  EXPECT_EQ(trace.PastCap(), 2u);
  EXPECT_EQ(trace.Events().back().ns, sim::Trace::kCap - 1);
  // Nothing more is kept, and a span opened past the cap closes as nothing.
  EXPECT_EQ(trace.Add(1, TraceCategory::kPcd, "token write"), nullptr);
  EXPECT_EQ(trace.Total(), sim::Trace::kCap + 3);
  EXPECT_EQ(trace.PastCap(), 3u);
  // The index that stands for no span can be passed on to At and Close, so code that opens a span
  // need not check whether the trace was full.
  size_t late = trace.Open(5, TraceCategory::kPhase, "late");
  EXPECT_EQ(late, sim::Trace::kNoSpan);
  EXPECT_EQ(trace.At(late), nullptr);
  trace.Close(late, 9);
  // A span opened before the cap still gets its end.
  trace.Close(early, 7);
  // The span opened at 0 and closed at 7. Closing writes into the event already kept, so the cap
  // does not stand in its way.
  EXPECT_EQ(trace.Events()[early].dur_ns, 7u);
}

// nic_missing resets from inside the post-connect policy three times, then completes.
TEST(Trace, ABootsEndClosesTheSpansItCutShort) {
  sim::BoardConfig config = sim::LoadBoardFile(
      (std::filesystem::path(BOARD_SOURCE_DIR) / "boards" / "nic_missing.toml").string());
  sim::RunResult run = sim::RunBoard(config);
  ASSERT_EQ(run.traces.size(), 4u);
  for (size_t boot = 0; boot < run.traces.size(); ++boot) {
    SCOPED_TRACE(boot);
    uint64_t end_ns = run.report["boots"][boot]["virtual_time_ns"];
    std::vector<std::string> cut;
    for (const auto &e : run.traces[boot].Events()) {
      if (!e.IsSpan()) continue;
      EXPECT_LE(e.ns + e.dur_ns, end_ns) << e.name;
      // Spans that closed by themselves carry no such argument and need only end within the boot.
      // A cut one must end exactly at the boot's last moment.
      if (const sim::TraceArg *why = e.Find("cut short")) {
        EXPECT_EQ(why->text, "reset: 0x06 written to port 0xCF9");
        EXPECT_EQ(e.ns + e.dur_ns, end_ns) << e.name;
        cut.push_back(e.name);
      }
    }
    // Events are kept in the order they were opened, so the span that began first is listed first.
    if (boot < 3)
      EXPECT_EQ(cut, (std::vector<std::string>{"dxe: connect-notify installed",
                                               "PostConnectPolicyNotify"}));
    else
      EXPECT_TRUE(cut.empty());
    // The closing event comes after every span and tells how the boot ended, whether or not
    // anything was cut short.
    const sim::TraceEvent &last = run.traces[boot].Events().back();
    EXPECT_EQ(last.name, "end of boot");
    EXPECT_EQ(last.Find("ended by")->text, boot < 3 ? "reset" : "completed");
  }
}

}  // namespace
