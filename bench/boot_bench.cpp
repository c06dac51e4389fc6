// How long the virtual board takes to boot, one point of a sweep against a boot, and the sweep
// of every pair of board input bytes as boardsim runs it: the host-side costs a sweep over many
// boards pays. The formatters have format_bench.cpp.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_summary.h"
#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"

namespace {

const char *kBoard = R"(
[board]
name = "bench"
[tokens]
1 = 0x108
445 = 1
)";

void BM_BootMinimalBoard(benchmark::State &state) {
  sim::BoardConfig config = sim::ParseBoardText(kBoard, "bench");
  for (auto _ : state) {
    sim::RunResult r = sim::RunBoard(config, {.trace = false});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BootMinimalBoard)->Unit(benchmark::kMillisecond);

// One point of a sweep: a value set at a dotted key of the default board and the board rebuilt
// with every check, against one boot of that board. Goal: under 5 % of a boot.
void BM_SweepPointAgainstBoot(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  sim::BoardDocument board = sim::BoardDocument::Default();
  const int boots = 20;
  auto boot_start = Clock::now();
  for (int i = 0; i < boots; ++i)
    benchmark::DoNotOptimize(sim::RunBoard(board.Build(), {.trace = false}));
  double boot_us =
      std::chrono::duration<double, std::micro>(Clock::now() - boot_start).count() / boots;

  std::string values[256];
  for (int i = 0; i < 256; ++i) values[i] = std::to_string(i);
  unsigned i = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    board.Set("i2c.input_a", values[i++ & 0xFF], "bench");
    sim::BoardConfig config = board.Build();
    benchmark::DoNotOptimize(config);
  }
  double point_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["point_us"] = point_us;
  state.counters["boot_us"] = boot_us;
  state.counters["point_per_boot"] = point_us / boot_us;
  state.counters["goal_point_per_boot"] = 0.05;
}
BENCHMARK(BM_SweepPointAgainstBoot)->Unit(benchmark::kMicrosecond);

// Every pair of the two board input bytes, 65,536 boards on 2 worker processes, with the summary
// drawn as text, or as JSON: the command a user types, timed on the wall clock. The output must
// count every board.
void BM_InputPairSweepTwoJobs(benchmark::State &state) {
  bool json = state.range(0) != 0;
  const std::string command = std::string(BOARDSIM_PATH) +
                              " --sweep i2c.input_a=0..255 --sweep i2c.input_b=0..255 --jobs 2" +
                              (json ? " --json" : "");
  const std::string counted_text = json ? "\"boards\": 65536" : ": 65536 boards,";
  for (auto _ : state) {
    FILE *out = popen(command.c_str(), "r");
    if (!out) {
      state.SkipWithError("boardsim cannot be started");
      break;
    }
    char first[256] = "";
    bool counted = false;
    // The text's first line counts the boards; the JSON says so in a line of its own.
    while (std::fgets(first, sizeof first, out))
      if (std::string(first).find(counted_text) != std::string::npos) {
        counted = true;
        break;
      }
    char rest[4096];
    while (std::fread(rest, 1, sizeof rest, out) > 0) {
    }
    if (pclose(out) != 0 || !counted) {
      state.SkipWithError(("the sweep failed: " + std::string(first)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_InputPairSweepTwoJobs)
    ->ArgName("json")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

// ---- Summary ----------------------------------------------------------------------------------

// A figure beside its goal, or why it is missing.
void PrintFigure(const char *what, const char *benchmark, double figure, const char *format,
                 const char *goal, bool met) {
  if (figure < 0) {
    std::string failure = bench::FailureOf(benchmark);
    std::printf("  %-44s not measured: %s\n", what,
                failure.empty() ? "filtered out" : failure.c_str());
    bench::MarkMissed();
    return;
  }
  if (!met) bench::MarkMissed();
  std::printf("  %-44s ", what);
  std::printf(format, figure);
  std::printf("   goal %-10s %s\n", goal, met ? "met" : "MISSED");
}

void PrintBootSummary() {
  std::printf("\nvirtual board (medians of the repeated runs above)\n");
  // The two boots are the host halves of image_boot_bench.cpp's benchmarks.
  const char *boot = "BM_BootDefaultBoard/images:0";
  double boot_ns = bench::MedianNanoseconds(boot);
  double rate = boot_ns > 0 ? 1e9 / boot_ns : -1;
  PrintFigure("default board boots per second per core", boot, rate, "%8.0f  ", ">= 20000",
              rate >= 20000);
  const char *sweep_boot = "BM_SweepBootDefaultBoard/images:0";
  double sweep_boot_ns = bench::MedianNanoseconds(sweep_boot);
  double sweep_rate = sweep_boot_ns > 0 ? 1e9 / sweep_boot_ns : -1;
  PrintFigure("default board sweep boots per second per core", sweep_boot, sweep_rate, "%8.0f  ",
              ">= 60000", sweep_rate >= 60000);
  struct {
    const char *what, *benchmark, *goal;
    double seconds;
  } sweeps[] = {{"A x B input sweep, 65,536 boards, 2 jobs", "BM_InputPairSweepTwoJobs/json:0",
                 "< 1.5 s", 1.5},
                {"the same with --json", "BM_InputPairSweepTwoJobs/json:1", "< 1.2 s", 1.2}};
  for (const auto &s : sweeps) {
    double ns = bench::MedianRealNanoseconds(s.benchmark);
    double seconds = ns > 0 ? ns / 1e9 : -1;
    PrintFigure(s.what, s.benchmark, seconds, "%8.2f s", s.goal,
                seconds >= 0 && seconds < s.seconds);
  }
}
const bench::Summary kBootSummary(&PrintBootSummary);

}  // namespace
